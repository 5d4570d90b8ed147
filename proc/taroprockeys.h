#ifndef TAROPROCKEYS_H
#define TAROPROCKEYS_H

#include <QLatin1String>

// The words of the JSON commands under "/proc/" as clients see them: request and reply keys,
// actions, fixed values and error codes, and the names the commands keep in client sessions.
// Clients depend on every one of them exactly as written here.
namespace TaroProc {

// The envelope every command shares.
inline constexpr QLatin1String kKeyAction("action");
inline constexpr QLatin1String kKeyMagic("magic");
inline constexpr QLatin1String kKeyError("error");
inline constexpr QLatin1String kKeySession("session");

// Actions.
inline constexpr QLatin1String kActionHello("hello");
inline constexpr QLatin1String kActionLogin("login");
inline constexpr QLatin1String kActionLogout("logout");
inline constexpr QLatin1String kActionHome("home");
inline constexpr QLatin1String kActionList("list");
inline constexpr QLatin1String kActionBrowse("browse");
inline constexpr QLatin1String kActionBrowseItems("browse-items");
inline constexpr QLatin1String kActionBrowseSiblings("browse-siblings");
inline constexpr QLatin1String kActionBrowseRecent("browse-recent");
inline constexpr QLatin1String kActionSearch("search");
inline constexpr QLatin1String kActionSearchMore("search-more");
inline constexpr QLatin1String kActionStop("stop");
inline constexpr QLatin1String kActionInfo("info");
inline constexpr QLatin1String kActionInfoItems("info-items");
inline constexpr QLatin1String kActionPlay("play");
inline constexpr QLatin1String kActionPrepare("prepare");
inline constexpr QLatin1String kActionSeek("seek");
inline constexpr QLatin1String kActionClose("close");
inline constexpr QLatin1String kActionClearProgress("clear-progress");

// Hello and login.
inline constexpr QLatin1String kKeyProtocolVersion("protocol-version");
inline constexpr QLatin1String kKeyVersion("version");
inline constexpr QLatin1String kKeyIgnoreProtocolVersion("ignore-protocol-version");
inline constexpr QLatin1String kKeyToken("token");
inline constexpr QLatin1String kKeyServerName("server-name");
inline constexpr QLatin1String kKeyServerAccess("server-access");
inline constexpr QLatin1String kKeyServerVersion("server-version");
inline constexpr QLatin1String kKeyServerProtocolVersion("server-protocol-version");
inline constexpr QLatin1String kKeyServerPin("server-pin");
inline constexpr QLatin1String kKeyServerLocalAddress("server-local-address");
inline constexpr QLatin1String kKeyServerLocalPort("server-local-port");
inline constexpr QLatin1String kKeyServerExternalAddress("server-external-address");
inline constexpr QLatin1String kKeyServerExternalPort("server-external-port");
inline constexpr QLatin1String kKeyAuth("auth");
inline constexpr QLatin1String kKeyScreenWidth("screen-width");
inline constexpr QLatin1String kKeyScreenHeight("screen-height");
inline constexpr QLatin1String kKeyAndroidSdk("android-sdk");
inline constexpr QLatin1String kKeyPlatform("platform");
inline constexpr QLatin1String kKeyPlatformVersion("platform-version");
inline constexpr QLatin1String kAccessPublic("public");
inline constexpr QLatin1String kAccessPrivate("private");
inline constexpr QLatin1String kPlatformAndroid("android");

// Browsing requests.
inline constexpr QLatin1String kKeyPath("path");
inline constexpr QLatin1String kKeyPathList("path-list");
inline constexpr QLatin1String kKeyIncludeErrors("include-errors");
inline constexpr QLatin1String kKeyMedia("media");
inline constexpr QLatin1String kKeySort("sort");
inline constexpr QLatin1String kKeyCache("cache");
inline constexpr QLatin1String kKeyCacheFolders("cache-folders");
inline constexpr QLatin1String kKeyLimit("limit");
inline constexpr QLatin1String kKeyPattern("pattern");
inline constexpr QLatin1String kKeyEpisodeFilter("episode-filter");

// Browsing replies and their items.
inline constexpr QLatin1String kKeyItems("items");
inline constexpr QLatin1String kKeyFolders("folders");
inline constexpr QLatin1String kKeyFiles("files");
inline constexpr QLatin1String kKeyResult("result");
inline constexpr QLatin1String kKeyName("name");
inline constexpr QLatin1String kKeyType("type");
inline constexpr QLatin1String kKeyLastModified("last-modified");
inline constexpr QLatin1String kKeySize("size");
inline constexpr QLatin1String kKeySamples("samples");
inline constexpr QLatin1String kKeyExtra("extra");
inline constexpr QLatin1String kKeyUrl("url");
inline constexpr QLatin1String kResultMore("more");
inline constexpr QLatin1String kResultDone("done");

// Media information, also in items' "extra".
inline constexpr QLatin1String kKeyTitle("title");
inline constexpr QLatin1String kKeyArtist("artist");
inline constexpr QLatin1String kKeyAlbum("album");
inline constexpr QLatin1String kKeyImage("image");
inline constexpr QLatin1String kKeyDuration("duration");
inline constexpr QLatin1String kKeyWidth("width");
inline constexpr QLatin1String kKeyHeight("height");
inline constexpr QLatin1String kKeyProgress("progress");
inline constexpr QLatin1String kKeyBps("bps");
inline constexpr QLatin1String kKeyMetadata("metadata");
inline constexpr QLatin1String kKeyVideo("video");
inline constexpr QLatin1String kKeyFps("fps");
inline constexpr QLatin1String kKeyAspect("aspect");
inline constexpr QLatin1String kKeyFastPlayable("fast-playable");
inline constexpr QLatin1String kKeyWatched("watched");
inline constexpr QLatin1String kKeyTime("time");
inline constexpr QLatin1String kKeyAudioBoostAc3("audio-boost-ac3");
inline constexpr QLatin1String kKeyAudioLangs("audio-langs");
inline constexpr QLatin1String kKeySubtitleLangs("subtitle-langs");
inline constexpr QLatin1String kKeySeek("seek");
inline constexpr QLatin1String kKeyImageType("image-type");
inline constexpr QLatin1String kKeyImageWidth("image-width");
inline constexpr QLatin1String kKeyImageHeight("image-height");
inline constexpr QLatin1String kKeyAcceptLangTitle("accept-lang-title");

// Playing.
inline constexpr QLatin1String kKeyKeyFrameOnly("key-frame-only");
inline constexpr QLatin1String kKeyAsync("async");
inline constexpr QLatin1String kKeyProtocol("protocol");
inline constexpr QLatin1String kKeyProtocolScheme("protocol-scheme");
inline constexpr QLatin1String kKeyAudioLang("audio-lang");
inline constexpr QLatin1String kKeySubtitleLang("subtitle-lang");
inline constexpr QLatin1String kKeyBandwidth("bandwidth");
inline constexpr QLatin1String kKeyPrecache("precache");
inline constexpr QLatin1String kKeyAudioBoost("audio-boost");
inline constexpr QLatin1String kKeyEpisodes("episodes");
inline constexpr QLatin1String kKeySquareAspect("square-aspect");
inline constexpr QLatin1String kKeyVideoCrf("video-crf");
inline constexpr QLatin1String kKeyAudioVbr("audio-vbr");
inline constexpr QLatin1String kKeyUniformSubtitle("uniform-subtitle");
inline constexpr QLatin1String kProtocolHttpLive("httplive");
inline constexpr QLatin1String kProtocolSsf("ssf");
inline constexpr QLatin1String kProtocolRtsp("rtsp");
inline constexpr QLatin1String kSchemeHttp("http");

// Media kinds of "media" and the types of items; any other kind means video and audio.
inline constexpr QLatin1String kKindVideo("video");
inline constexpr QLatin1String kKindAudio("audio");
inline constexpr QLatin1String kKindImage("image");
inline constexpr QLatin1String kKindAll("media");
// A folder's type is a kind followed by this.
inline constexpr QLatin1String kFolderTypeSuffix("-folder");
// The "title" and "type" of an item that stands for a path that failed.
inline constexpr QLatin1String kTypeError("error");

// Picture kinds of "image-type".
inline constexpr QLatin1String kImageList("list");
inline constexpr QLatin1String kImagePreview("preview");
inline constexpr QLatin1String kImageScreen("screen");
inline constexpr QLatin1String kImageThumbnail("thumbnail");

// Music and pictures.
inline constexpr QLatin1String kActionPrepareItems("prepare-items");
inline constexpr QLatin1String kKeyScope("scope");
inline constexpr QLatin1String kKeyPosition("position");
inline constexpr QLatin1String kKeyOrder("order");
inline constexpr QLatin1String kKeyDeep("deep");
inline constexpr QLatin1String kKeyShuffle("shuffle");
inline constexpr QLatin1String kKeyAudioIndex("audio-index");
inline constexpr QLatin1String kKeyAudioCount("audio-count");
inline constexpr QLatin1String kKeyMaxScreenScale("max-screen-scale");
inline constexpr QLatin1String kKeyThumbnail("thumbnail");

// Sort keys of "sort".
inline constexpr QLatin1String kSortName("name");
inline constexpr QLatin1String kSortNew("new");
inline constexpr QLatin1String kSortOld("old");
inline constexpr QLatin1String kSortMax("max");
inline constexpr QLatin1String kSortMin("min");

// Error codes.
inline constexpr QLatin1String kErrAction("err.action");
inline constexpr QLatin1String kErrMagic("err.magic");
inline constexpr QLatin1String kErrSessionNone("err.session.none");
inline constexpr QLatin1String kErrSessionInvalid("err.session.invalid");
inline constexpr QLatin1String kErrProtocolOld("err.protocol.old");
inline constexpr QLatin1String kErrProtocolNew("err.protocol.new");
inline constexpr QLatin1String kErrAuthRequired("err.auth.required");
inline constexpr QLatin1String kErrAuthInvalidUser("err.auth.invalid.user");
inline constexpr QLatin1String kErrAuthInvalidPass("err.auth.invalid.pass");
inline constexpr QLatin1String kErrPath("err.path");
inline constexpr QLatin1String kErrMedia("err.media");
inline constexpr QLatin1String kErrFolder("err.folder");
inline constexpr QLatin1String kErrPattern("err.pattern");
inline constexpr QLatin1String kErrMediaPath("err.media.path");
inline constexpr QLatin1String kErrMediaNoVideo("err.media.no.video");
inline constexpr QLatin1String kErrMediaNoPreview("err.media.no.preview");
inline constexpr QLatin1String kErrListIndex("err.path.list.index");
inline constexpr QLatin1String kErrListEmpty("err.path.list.empty");

// Client-session state of the commands (properties, data and named mutexes). The properties
// the media handlers share ("screen-size", "platform-android", "media-path", ...) are theirs.
inline constexpr char kPropertyClientVersion[] = "client-version";
inline constexpr char kPropertyListSignature[] = "proc-list-folder-signature";
inline constexpr char kPropertyListFiles[] = "proc-list-folder-files";
inline constexpr char kPropertySearchingType[] = "file-searching-type";
inline constexpr char kPropertyMediaSsf[] = "media-ssf";
inline constexpr char kPropertyMediaRtp[] = "media-rtp";
inline constexpr char kPropertyMediaSeek[] = "media-seek";
inline constexpr char kDataSearching[] = "file-searching";
inline constexpr char kMutexList[] = "list";
inline constexpr char kMutexSearching[] = "searching";
inline constexpr char kMutexVideo[] = "video";

} // namespace TaroProc

#endif // TAROPROCKEYS_H
