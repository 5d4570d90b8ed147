/*
 * Supplies the session interface's defaults, drawing picture links from the session itself.
 */
#include "proc/tarolistsession.h"

TaroListSession::~TaroListSession() = default;

TaroProcPictureLinks TaroListSession::pictureLinks()
{
    return TaroProcPictureLinks::create(*this);
}
