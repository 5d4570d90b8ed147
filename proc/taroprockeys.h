/*
 * Gives the words of the protocol names that the compiler checks: a misspelt constant fails to
 * build, while a misspelt literal would just read as an absent key. One QVariantMap carries a
 * request in and its reply out, as in TaroProcItemLists, which reads "path-list" and writes
 * "items" to the same map, so request and reply keys share one space. The words are QLatin1String
 * views of literals, and the session names at the end are plain char arrays. Several constants may
 * have the same text where a key, an action and a value are spelled alike.
 */
#ifndef TAROPROCKEYS_H
#define TAROPROCKEYS_H

#include <QLatin1String>

#include <cstddef>

// The words of the JSON commands under "/proc/" as clients see them: request and reply keys,
// actions, fixed values and error codes, and the names the commands keep in client sessions.
// Clients depend on every one of them exactly as written here.
namespace TaroProc {

// The text's length comes from its array: QLatin1String's constructor from a bare pointer
// counts with strlen, which not every compiler evaluates in a constant expression.
template <std::size_t N> constexpr QLatin1String latin1(const char (&text)[N])
{
    // N counts the literal's closing null: latin1("path") receives an array of 5 and returns a
    // length of 4. Without the subtraction the null would become part of the key, which would no
    // longer equal the "path" a client sends. The result only points to the text, so the array has
    // to outlive it, as a string literal does and a local buffer does not.
    return QLatin1String(text, int(N - 1));
}

// The envelope every command shares.
inline constexpr QLatin1String kKeyAction = latin1("action");
inline constexpr QLatin1String kKeyMagic = latin1("magic");
// Used at two levels. browseSiblings sets it in the reply itself when the command fails, while
// browseItems sets it inside one entry of "items" and leaves the reply without an error of its
// own.
inline constexpr QLatin1String kKeyError = latin1("error");
inline constexpr QLatin1String kKeySession = latin1("session");

// Actions.
inline constexpr QLatin1String kActionHello = latin1("hello");
inline constexpr QLatin1String kActionLogin = latin1("login");
inline constexpr QLatin1String kActionLogout = latin1("logout");
inline constexpr QLatin1String kActionHome = latin1("home");
inline constexpr QLatin1String kActionList = latin1("list");
// Actions are compared as whole strings and with case, so this one does not match the three longer
// ones below that begin with it. TaroProcList offers an action to TaroProcItemLists first, which
// takes those three; "browse" is declined there and goes on to browseAction.
inline constexpr QLatin1String kActionBrowse = latin1("browse");
inline constexpr QLatin1String kActionBrowseItems = latin1("browse-items");
inline constexpr QLatin1String kActionBrowseSiblings = latin1("browse-siblings");
inline constexpr QLatin1String kActionBrowseRecent = latin1("browse-recent");
inline constexpr QLatin1String kActionSearch = latin1("search");
inline constexpr QLatin1String kActionSearchMore = latin1("search-more");
inline constexpr QLatin1String kActionStop = latin1("stop");
inline constexpr QLatin1String kActionInfo = latin1("info");
inline constexpr QLatin1String kActionInfoItems = latin1("info-items");
inline constexpr QLatin1String kActionPlay = latin1("play");
inline constexpr QLatin1String kActionPrepare = latin1("prepare");
// Has the same text as kKeySeek. This one is a value of "action" and the other a key beside it, so
// both can stand in one request.
inline constexpr QLatin1String kActionSeek = latin1("seek");
inline constexpr QLatin1String kActionClose = latin1("close");
inline constexpr QLatin1String kActionClearProgress = latin1("clear-progress");

// Hello and login.
inline constexpr QLatin1String kKeyProtocolVersion = latin1("protocol-version");
inline constexpr QLatin1String kKeyVersion = latin1("version");
inline constexpr QLatin1String kKeyIgnoreProtocolVersion = latin1("ignore-protocol-version");
inline constexpr QLatin1String kKeyToken = latin1("token");
inline constexpr QLatin1String kKeyServerName = latin1("server-name");
inline constexpr QLatin1String kKeyServerAccess = latin1("server-access");
inline constexpr QLatin1String kKeyServerVersion = latin1("server-version");
// Differs from "protocol-version" so that a map holding request and reply together can keep both
// values; under one key the later insert would replace the earlier.
inline constexpr QLatin1String kKeyServerProtocolVersion = latin1("server-protocol-version");
inline constexpr QLatin1String kKeyServerPin = latin1("server-pin");
inline constexpr QLatin1String kKeyServerLocalAddress = latin1("server-local-address");
inline constexpr QLatin1String kKeyServerLocalPort = latin1("server-local-port");
inline constexpr QLatin1String kKeyServerExternalAddress = latin1("server-external-address");
inline constexpr QLatin1String kKeyServerExternalPort = latin1("server-external-port");
inline constexpr QLatin1String kKeyAuth = latin1("auth");
inline constexpr QLatin1String kKeyScreenWidth = latin1("screen-width");
inline constexpr QLatin1String kKeyScreenHeight = latin1("screen-height");
inline constexpr QLatin1String kKeyAndroidSdk = latin1("android-sdk");
inline constexpr QLatin1String kKeyPlatform = latin1("platform");
inline constexpr QLatin1String kKeyPlatformVersion = latin1("platform-version");
inline constexpr QLatin1String kAccessPublic = latin1("public");
inline constexpr QLatin1String kAccessPrivate = latin1("private");
inline constexpr QLatin1String kPlatformAndroid = latin1("android");

// Browsing requests.
inline constexpr QLatin1String kKeyPath = latin1("path");
// Goes both ways: "browse-items" reads its paths from here, and "browse-siblings" stores its
// result here, replacing any list the request had. An absent list reads as empty, and
// "browse-items" then answers with empty "items".
inline constexpr QLatin1String kKeyPathList = latin1("path-list");
// Read with toBool, so an absent key means false, as do the strings "false" and "0". Failed paths
// are then left out, and "items" can be shorter than "path-list", so positions in the two need not
// agree.
inline constexpr QLatin1String kKeyIncludeErrors = latin1("include-errors");
inline constexpr QLatin1String kKeyMedia = latin1("media");
inline constexpr QLatin1String kKeySort = latin1("sort");
inline constexpr QLatin1String kKeyCache = latin1("cache");
inline constexpr QLatin1String kKeyCacheFolders = latin1("cache-folders");
// "browse-recent" reads it with a default of 30 and bounds of 0 and 200. At 0 the unfinished media
// are not queried at all and "items" comes back empty.
inline constexpr QLatin1String kKeyLimit = latin1("limit");
inline constexpr QLatin1String kKeyPattern = latin1("pattern");
// Absent means false, and "browse-siblings" then returns all names that pass the media filter.
// When true, a name must also have an episode key that starts with the key of the requested file,
// whatever the case of the letters.
inline constexpr QLatin1String kKeyEpisodeFilter = latin1("episode-filter");

// Browsing replies and their items.
inline constexpr QLatin1String kKeyItems = latin1("items");
inline constexpr QLatin1String kKeyFolders = latin1("folders");
inline constexpr QLatin1String kKeyFiles = latin1("files");
inline constexpr QLatin1String kKeyResult = latin1("result");
inline constexpr QLatin1String kKeyName = latin1("name");
// Tells a failed entry from a real one: for an unreadable path browseItems stores "error" here and
// the code "err.path" under the key "error".
inline constexpr QLatin1String kKeyType = latin1("type");
inline constexpr QLatin1String kKeyLastModified = latin1("last-modified");
inline constexpr QLatin1String kKeySize = latin1("size");
inline constexpr QLatin1String kKeySamples = latin1("samples");
inline constexpr QLatin1String kKeyExtra = latin1("extra");
inline constexpr QLatin1String kKeyUrl = latin1("url");
inline constexpr QLatin1String kResultMore = latin1("more");
inline constexpr QLatin1String kResultDone = latin1("done");

// Media information, also in items' "extra".
inline constexpr QLatin1String kKeyTitle = latin1("title");
inline constexpr QLatin1String kKeyArtist = latin1("artist");
inline constexpr QLatin1String kKeyAlbum = latin1("album");
inline constexpr QLatin1String kKeyImage = latin1("image");
inline constexpr QLatin1String kKeyDuration = latin1("duration");
inline constexpr QLatin1String kKeyWidth = latin1("width");
inline constexpr QLatin1String kKeyHeight = latin1("height");
inline constexpr QLatin1String kKeyProgress = latin1("progress");
inline constexpr QLatin1String kKeyBps = latin1("bps");
inline constexpr QLatin1String kKeyMetadata = latin1("metadata");
// Spelled like kKindVideo and kMutexVideo, but this is a map key, the second a media kind and the
// third a mutex name. Pick the constant by its role, so that a change to one does not reach the
// others.
inline constexpr QLatin1String kKeyVideo = latin1("video");
inline constexpr QLatin1String kKeyFps = latin1("fps");
inline constexpr QLatin1String kKeyAspect = latin1("aspect");
inline constexpr QLatin1String kKeyFastPlayable = latin1("fast-playable");
inline constexpr QLatin1String kKeyWatched = latin1("watched");
inline constexpr QLatin1String kKeyTime = latin1("time");
inline constexpr QLatin1String kKeyAudioBoostAc3 = latin1("audio-boost-ac3");
inline constexpr QLatin1String kKeyAudioLangs = latin1("audio-langs");
inline constexpr QLatin1String kKeySubtitleLangs = latin1("subtitle-langs");
// This key and the four after it are options that makeInfo reads from the map it fills. They have
// to be there before the call; added later they have no effect on that answer.
inline constexpr QLatin1String kKeySeek = latin1("seek");
inline constexpr QLatin1String kKeyImageType = latin1("image-type");
inline constexpr QLatin1String kKeyImageWidth = latin1("image-width");
inline constexpr QLatin1String kKeyImageHeight = latin1("image-height");
inline constexpr QLatin1String kKeyAcceptLangTitle = latin1("accept-lang-title");

// Playing.
inline constexpr QLatin1String kKeyKeyFrameOnly = latin1("key-frame-only");
inline constexpr QLatin1String kKeyAsync = latin1("async");
inline constexpr QLatin1String kKeyProtocol = latin1("protocol");
inline constexpr QLatin1String kKeyProtocolScheme = latin1("protocol-scheme");
// One letter short of kKeyAudioLangs, as the next key is of kKeySubtitleLangs. Map lookups need
// the exact text, so the singular key does not find the plural one's value.
inline constexpr QLatin1String kKeyAudioLang = latin1("audio-lang");
inline constexpr QLatin1String kKeySubtitleLang = latin1("subtitle-lang");
inline constexpr QLatin1String kKeyBandwidth = latin1("bandwidth");
inline constexpr QLatin1String kKeyPrecache = latin1("precache");
inline constexpr QLatin1String kKeyAudioBoost = latin1("audio-boost");
inline constexpr QLatin1String kKeyEpisodes = latin1("episodes");
inline constexpr QLatin1String kKeySquareAspect = latin1("square-aspect");
inline constexpr QLatin1String kKeyVideoCrf = latin1("video-crf");
inline constexpr QLatin1String kKeyAudioVbr = latin1("audio-vbr");
inline constexpr QLatin1String kKeyUniformSubtitle = latin1("uniform-subtitle");
// Begins with the text of kSchemeHttp, so telling the two apart takes a comparison of the whole
// string and not of a prefix.
inline constexpr QLatin1String kProtocolHttpLive = latin1("httplive");
inline constexpr QLatin1String kProtocolSsf = latin1("ssf");
inline constexpr QLatin1String kProtocolRtsp = latin1("rtsp");
inline constexpr QLatin1String kSchemeHttp = latin1("http");

// Media kinds of "media" and the types of items; any other kind means video and audio.
inline constexpr QLatin1String kKindVideo = latin1("video");
inline constexpr QLatin1String kKindAudio = latin1("audio");
inline constexpr QLatin1String kKindImage = latin1("image");
// Spelled like the request key kKeyMedia, so a request may hold "media" as both key and value.
// With the folder suffix below it becomes "media-folder".
inline constexpr QLatin1String kKindAll = latin1("media");
// A folder's type is a kind followed by this.
inline constexpr QLatin1String kFolderTypeSuffix = latin1("-folder");
// The "title" and "type" of an item that stands for a path that failed.
inline constexpr QLatin1String kTypeError = latin1("error");

// Picture kinds of "image-type".
inline constexpr QLatin1String kImageList = latin1("list");
inline constexpr QLatin1String kImagePreview = latin1("preview");
inline constexpr QLatin1String kImageScreen = latin1("screen");
inline constexpr QLatin1String kImageThumbnail = latin1("thumbnail");

// Music and pictures.
inline constexpr QLatin1String kActionPrepareItems = latin1("prepare-items");
inline constexpr QLatin1String kKeyScope = latin1("scope");
inline constexpr QLatin1String kKeyPosition = latin1("position");
inline constexpr QLatin1String kKeyOrder = latin1("order");
inline constexpr QLatin1String kKeyDeep = latin1("deep");
inline constexpr QLatin1String kKeyShuffle = latin1("shuffle");
inline constexpr QLatin1String kKeyAudioIndex = latin1("audio-index");
inline constexpr QLatin1String kKeyAudioCount = latin1("audio-count");
inline constexpr QLatin1String kKeyMaxScreenScale = latin1("max-screen-scale");
inline constexpr QLatin1String kKeyThumbnail = latin1("thumbnail");

// Sort keys of "sort".
inline constexpr QLatin1String kSortName = latin1("name");
inline constexpr QLatin1String kSortNew = latin1("new");
inline constexpr QLatin1String kSortOld = latin1("old");
inline constexpr QLatin1String kSortMax = latin1("max");
inline constexpr QLatin1String kSortMin = latin1("min");

// Error codes.
inline constexpr QLatin1String kErrAction = latin1("err.action");
inline constexpr QLatin1String kErrMagic = latin1("err.magic");
inline constexpr QLatin1String kErrSessionNone = latin1("err.session.none");
inline constexpr QLatin1String kErrSessionInvalid = latin1("err.session.invalid");
inline constexpr QLatin1String kErrProtocolOld = latin1("err.protocol.old");
inline constexpr QLatin1String kErrProtocolNew = latin1("err.protocol.new");
inline constexpr QLatin1String kErrAuthRequired = latin1("err.auth.required");
inline constexpr QLatin1String kErrAuthInvalidUser = latin1("err.auth.invalid.user");
inline constexpr QLatin1String kErrAuthInvalidPass = latin1("err.auth.invalid.pass");
// One code for several causes. browseItems gives it for a missing registry, a binding closed to
// the user and a file that can't be read, and browseSiblings for a folder that does not resolve. A
// client can't tell from it which of them applied.
inline constexpr QLatin1String kErrPath = latin1("err.path");
inline constexpr QLatin1String kErrMedia = latin1("err.media");
inline constexpr QLatin1String kErrFolder = latin1("err.folder");
inline constexpr QLatin1String kErrPattern = latin1("err.pattern");
inline constexpr QLatin1String kErrMediaPath = latin1("err.media.path");
inline constexpr QLatin1String kErrMediaNoVideo = latin1("err.media.no.video");
inline constexpr QLatin1String kErrMediaNoPreview = latin1("err.media.no.preview");
// The text has a "path" that the constant's name leaves out. It begins with the whole of
// "err.path", so code looking for that error must compare for equality and not by prefix.
inline constexpr QLatin1String kErrListIndex = latin1("err.path.list.index");
inline constexpr QLatin1String kErrListEmpty = latin1("err.path.list.empty");

// Client-session state of the commands (properties, data and named mutexes). The properties
// the media handlers share ("screen-size", "platform-android", "media-path", ...) are theirs.
inline constexpr char kPropertyClientVersion[] = "client-version";
// The names in this group are null-terminated arrays, unlike the words above. Comparing two of
// them with == compares addresses, and sizeof counts the closing null: 5 for "list".
inline constexpr char kPropertyListSignature[] = "proc-list-folder-signature";
inline constexpr char kPropertyListFiles[] = "proc-list-folder-files";
inline constexpr char kPropertySearchingType[] = "file-searching-type";
inline constexpr char kPropertyMediaSsf[] = "media-ssf";
inline constexpr char kPropertyMediaRtp[] = "media-rtp";
inline constexpr char kPropertyMediaSeek[] = "media-seek";
// Names session data, while the longer "file-searching-type" names a property.
inline constexpr char kDataSearching[] = "file-searching";
// Pieces of code exclude each other only if they lock the same name, so they should all take it
// from here: a literal left behind after a rename would still compile but name another mutex.
inline constexpr char kMutexList[] = "list";
inline constexpr char kMutexSearching[] = "searching";
inline constexpr char kMutexVideo[] = "video";

} // namespace TaroProc

#endif // TAROPROCKEYS_H
