#ifndef TAROURIPATH_H
#define TAROURIPATH_H

#include <QString>

// The URI path under which a handler serves a media path: the source extension moves inside
// the name and the handler's own extension follows, so players pick the container from the
// URL (/Movies/a.mkv with "m3u8" becomes /Movies/a.(_m_k_v_).m3u8). A path without such an
// extension is served as it is.
QString encodeUriPath(const QString &mediaPath, const QString &targetExtension);
// The media path back from a URI path; paths not in that form come back unchanged.
QString decodeUriPath(const QString &uriPath);

#endif // TAROURIPATH_H
