/*
 * Defines the virtual destructor out of line, which anchors the class's vtable here.
 */
#include "net/taronetsessiondata.h"

TaroNetSessionData::~TaroNetSessionData() = default;
