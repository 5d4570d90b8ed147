/*
 * Supplies the constructor and destructor of the otherwise abstract link interface.
 */
#include "net/taronetconfiglink.h"

TaroNetConfigLink::TaroNetConfigLink(QObject *parent)
    : QObject(parent)
{
}

TaroNetConfigLink::~TaroNetConfigLink() = default;
