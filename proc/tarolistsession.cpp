#include "proc/tarolistsession.h"

TaroListSession::~TaroListSession() = default;
