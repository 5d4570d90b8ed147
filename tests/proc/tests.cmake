# The outside client against the daemon program itself, on a fresh data folder on 127.0.0.1.
function(taro_add_daemon_test name timeout)
    add_test(NAME proc.${name}
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/proc/${name}.py
            --daemon $<TARGET_FILE:PlumeDaemon>)
    set_tests_properties(proc.${name} PROPERTIES
        LABELS proc
        TIMEOUT ${timeout}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
endfunction()

# Hello, login and logout, and a new handshake key after a restart.
taro_add_daemon_test(daemon_auth_cycle 120)
# One client's whole road: a folder shared over D-Bus, login, listing, a video played as HTTP
# Live Streaming and read by ffmpeg, stop, resume, preview.
taro_add_daemon_test(daemon_video_road 600)
# Pictures of a shared folder through the daemon: sized to the client's screen, camera RAW
# included, fetched with curl from the addresses of a cached listing.
taro_add_daemon_test(daemon_picture_road 600)
# An ID3v1 title in Latin-1 read by the info command under a UTF-8 locale.
taro_add_daemon_test(daemon_audio_tags 120)
# AC-3 5.1 sound played through the daemon with and without the boost, decoded by ffmpeg: louder,
# and not a sample clipped.
taro_add_daemon_test(daemon_audio_boost 300)
# Clients that stall, trickle, guess passwords or put a line end in a path, against a running
# daemon: a fresh client is still answered at once.
taro_add_daemon_test(daemon_guards 180)
# The audio and image commands through the daemon: music and pictures shared over D-Bus, the
# play list's moves, the MP3 streams read by ffprobe, picture items and their JPEG.
taro_add_daemon_test(daemon_media_commands 600)
# Subtitle files beside a video through the daemon: their languages listed by the info command,
# damaged samples of every format played as HTTP Live Streaming, an oversized file left unread.
taro_add_daemon_test(daemon_subtitles 600)
# A video played over RTSP through the daemon: ffmpeg reads the rtsp:// URL over UDP to the end
# and from a seek point; a raw client sees paced datagrams, sender reports and BYEs, and silence
# after TEARDOWN or the end of its control connection.
taro_add_daemon_test(daemon_rtsp_road 600)
# Smooth Streaming through the daemon: the manifest byte for byte, every fragment's boxes, and
# the samples rebuilt as H.264 and AAC that ffprobe decodes to the clips' frames.
taro_add_daemon_test(daemon_ssf_road 600)
# Sidecar subtitles burned into the HLS stream of every text format, read back by ffmpeg, with
# the daemon on its own headless Gui platform (QT_QPA_PLATFORM unset).
taro_add_daemon_test(daemon_subtitle_burnin 1200)
# ASS scripts, VobSub pairs (damaged ones too) and a video's own subtitle streams burned into
# the HLS stream through the daemon, read back by ffmpeg.
taro_add_daemon_test(daemon_subtitle_streams 1200)
# Hostile files in shared folders through the daemon: a sidecar line of 2 MiB, ASS scripts of
# a play resolution of one or two rows, ASS lines of megabytes and drawings of huge extent or
# many points, a PNG of 20000 x 20000 pixels; streams and pictures still answered in bounded
# time and memory.
taro_add_daemon_test(daemon_hostile_files 900)
# Media files that cost FFmpeg's own readers gigabytes or minutes (tags of compressed frames in
# OMA and ADTS, a compressed MP4 movie header, FLAC pictures and Matroska attachments by the
# hundred megabytes) and Matroska files of many streams without a start time: each answered
# within a bound of the daemon's CPU time and memory, clients from elsewhere answered, and
# SIGTERM obeyed while they are read.
taro_add_daemon_test(daemon_hostile_media 900)
# Files that cost much or can't be decoded through the daemon, three requests each: a million
# FLAC comments, 60,000 WMA tags, 200,000 Ogg comments, an ASS sidecar of 40 events of 31 KB at
# once, an AVI whose index points nowhere and a truncated PNG; each answered in bounded time
# and memory, with the media error where nothing decodes, while another address is answered.
taro_add_daemon_test(daemon_hostile_answers 900)
# The daemon announced on a LAN of the test's own: DNS-SD through the recording stand-in
# library, the information device found, read and asked by a client in another namespace.
taro_add_daemon_test(daemon_discovery 180)
# The daemon's DNS-SD registration through the system's library and a real avahi-daemon with a
# bus of its own, resolved by avahi-browse from another namespace with its own avahi-daemon.
taro_add_daemon_test(daemon_discovery_avahi 180)
# Files whose headers make FFmpeg work before it reads (indexes of millions of samples, a
# million cue points in falling time, thousands of programs, 200,000 freeform tags) through the
# daemon: each refused with the media error by a child process under the system's limits, the
# daemon itself hardly growing; eight requests of a new ordinary file at once all answered; the
# child ended when its client leaves and when the daemon stops; after a restart the verdicts
# kept in the metadata database answer without a child, a changed file is vetted again, and the
# verdicts go with their shared folder.
taro_add_daemon_test(daemon_hostile_shapes 1500)
# Local media files vetted through the daemon: a FIFO, a socket and a device in the shares (and
# links to a FIFO beside a song and a video) answered at once with an error by eight clients,
# another address answered meanwhile; a new ordinary file passes beside a daemon that holds
# well over the vetting child's bound; the previous version's database opens and its refusal is
# vetted again; a file replaced with its size and time put back is vetted again.
taro_add_daemon_test(daemon_vetted_files 600)
# No ordinary client turned away by the vetting: a grid of new files asked 6 and 16 at once and
# "info-items" pages at once answered whole; a new file from another address answered while
# slow-to-vet names from eight addresses wait; one account's slow files all wait in her line
# while another account's new file, the index and a vetted file are answered; when she leaves,
# her children end beside busy loops and nothing of hers stays.
taro_add_daemon_test(daemon_vet_turns 900)
# Files that pass the vetting and cost later or beside the video, through the daemon: an MPEG-TS
# whose program table grows to thousands of programs after its first minute (played over HTTP
# Live Streaming and RTSP past it), an MP4 of a million edits, a Matroska file with its chapters,
# tags and attachments after the clusters and no seek head, subtitle sidecars (SubRip, SAMI,
# ASS, VobSub) at their size limits burned in; each session within a bound of the daemon's
# memory and CPU time, while another address is answered.
taro_add_daemon_test(daemon_late_shapes 1800)
