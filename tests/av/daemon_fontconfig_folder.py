#!/usr/bin/env python3
"""A "fontconfig" folder beside the daemon program: a copy of PlumeDaemon in a folder of its own,
beside it a fontconfig folder with a fonts.conf and a font whose family no other folder has
("Plume Marker", DejaVu Serif renamed). An ASS subtitle in that family, played as HTTP Live
Streaming and decoded by ffmpeg, is burned in with that font: the picture is the one drawn in
DejaVu Serif, not the one of an unknown family's fallback (DejaVu Sans).

    python3 daemon_fontconfig_folder.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, expect_ok, tool  # noqa: E402

SOURCE_FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf")
# Both 12 characters: the renamed name table keeps its layout.
SOURCE_FAMILY = "DejaVu Serif"
FOLDER_FAMILY = "Plume Marker"
UNKNOWN_FAMILY = "No Such Face"
CLIP_SECONDS = 2.0
CLIP_SIZE = (320, 240)
TEXT_AT = 1.0
# White text decodes far above this, the dark clip far below.
BRIGHT = 160
LEAST_TEXT_PIXELS = 200
# Mean luma difference per pixel: the same glyphs encoded twice stay well under the first; a
# sans face in place of a serif one is well over the second.
SAME_GLYPHS = 0.5
OTHER_GLYPHS = 2.0

FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>%s</cachedir>
  <match target="pattern">
    <edit name="family" mode="append_last"><string>DejaVu Sans</string></edit>
  </match>
</fontconfig>
"""

SCRIPT = """[Script Info]
ScriptType: v4.00+
PlayResX: 320
PlayResY: 240

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BorderStyle, Outline, Shadow, \
Alignment, MarginL, MarginR, MarginV
Style: Main,%s,40,&H00FFFFFF,&H00000000,1,0,0,5,10,10,10

[Events]
Format: Layer, Start, End, Style, Text
Dialogue: 0,0:00:00.00,0:00:02.00,Main,Rag Hamburg
"""


def renamed_font(data):
    for encoding in ("latin-1", "utf-16-be"):
        data = data.replace(SOURCE_FAMILY.encode(encoding), FOLDER_FAMILY.encode(encoding))
    return data


def program_folder(daemon, root):
    """A copy of the daemon program with a fontconfig folder beside it; the copy's path."""
    program = root / "program"
    folder = program / "fontconfig"
    folder.mkdir(parents=True)
    copy = program / "PlumeDaemon"
    shutil.copy2(daemon, copy)
    font = renamed_font(SOURCE_FONT.read_bytes())
    expect(FOLDER_FAMILY.encode("utf-16-be") in font, "DejaVu Serif's name table is not as known")
    (folder / "plumemarker.ttf").write_bytes(font)
    (folder / "fonts.conf").write_text(FONTS_CONF % (program / "cache"), encoding="utf-8")
    return copy


def luma(source):
    """The grey picture shown at TEXT_AT, as bytes."""
    code, out, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-i", str(source),
                           "-ss", "%g" % TEXT_AT, "-frames:v", "1", "-pix_fmt", "gray",
                           "-c:v", "rawvideo", "-f", "rawvideo", "-"])
    expect(code == 0 and len(out) == CLIP_SIZE[0] * CLIP_SIZE[1],
           "ffmpeg decoding %s: %s" % (source, err.decode(errors="replace")))
    return out


def difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def scenario(daemon, root):
    plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
    pictures = {}
    with daemonscript.client(daemon, timeout=180) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", ""), "login")
        for family in (FOLDER_FAMILY, SOURCE_FAMILY, UNKNOWN_FAMILY):
            path = "/Videos/%s/clip.mp4" % family
            played = client.session_command("/proc/video", "play",
                                            {"path": path, "protocol": "httplive"})
            expect_ok(played, "play %s" % path)
            copy = root / ("%s.ts" % family.replace(" ", "-"))
            code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y",
                                 "-i", played["url"], "-map", "0:p:0", "-c", "copy", str(copy)])
            expect(code == 0, "ffmpeg reading %s: %s" % (played["url"],
                                                        err.decode(errors="replace")))
            pictures[family] = luma(copy)
    for family, picture in pictures.items():
        drawn = sum(1 for value in picture if value > BRIGHT)
        expect(drawn >= LEAST_TEXT_PIXELS, "%s: %d bright pixels" % (family, drawn))
    same = difference(pictures[FOLDER_FAMILY], pictures[SOURCE_FAMILY])
    other = difference(pictures[FOLDER_FAMILY], pictures[UNKNOWN_FAMILY])
    expect(same < SAME_GLYPHS and other > OTHER_GLYPHS,
           "%s differs from %s by %.3f and from the fallback by %.3f per pixel"
           % (FOLDER_FAMILY, SOURCE_FAMILY, same, other))
    return "%.3f from %s, %.3f from the fallback" % (same, SOURCE_FAMILY, other)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    args, rest = parser.parse_known_args(argv)

    def prepare(root):
        for family in (FOLDER_FAMILY, SOURCE_FAMILY, UNKNOWN_FAMILY):
            folder = root / "media" / family
            folder.mkdir(parents=True)
            if family == FOLDER_FAMILY:
                av_clip(folder / "clip.mp4", CLIP_SECONDS, CLIP_SIZE, "color=c=0x101010")
            else:
                shutil.copy2(root / "media" / FOLDER_FAMILY / "clip.mp4", folder / "clip.mp4")
            (folder / "clip.ass").write_text(SCRIPT % family, encoding="utf-8")

    # The program's folder is where the program lies: the copy lies in a folder of this run's.
    with tempfile.TemporaryDirectory(prefix="plume-program-") as program_root:
        try:
            copy = program_folder(args.daemon, Path(program_root))
        except (daemonscript.Failure, OSError) as exc:
            print("FAIL daemon-fontconfig-folder: %s" % exc)
            return 1
        return daemonscript.main("daemon-fontconfig-folder", __doc__,
                                 ["--daemon", str(copy)] + rest, "plume-fonts-", prepare,
                                 scenario)


if __name__ == "__main__":
    sys.exit(main())
