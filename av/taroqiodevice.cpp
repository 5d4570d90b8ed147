/*
 * Adapts a QIODevice to the byte-device interface: opening, transfers and seeks go to the bound
 * device once it is known to exist and no abort is pending. forDevice() makes the adapter or
 * rebinds an old one, and the ownership flag decides whether a replaced or final device is
 * deleted. An abort lasts until close() clears it.
 */
#include "av/taroqiodevice.h"

#include <QIODevice>

TaroQIODevice *TaroQIODevice::forDevice(QIODevice *device, bool owns, TaroAvIODevice *previous)
{
    TaroQIODevice *result = nullptr;
    // The type string stands in for a runtime type check, so the cast below holds only while no
    // other class reports "qt".
    if (previous && previous->type() == QLatin1String("qt")) {
        result = static_cast<TaroQIODevice *>(previous);
    } else {
        delete previous;
        result = new TaroQIODevice;
    }
    // Rebinding to the same pointer must not delete it.
    if (result->m_owns && result->m_device && result->m_device != device)
        delete result->m_device;
    result->m_device = device;
    result->m_owns = owns;
    return result;
}

TaroQIODevice::~TaroQIODevice()
{
    TaroQIODevice::close();
    if (m_owns)
        delete m_device;
}

QString TaroQIODevice::type() const
{
    return QStringLiteral("qt");
}

bool TaroQIODevice::isReadOnly() const
{
    // Tests the write bit, so a ReadWrite device counts as writable, while a missing or closed one
    // counts as read-only.
    return !m_device || !(m_device->openMode() & QIODevice::WriteOnly);
}

bool TaroQIODevice::isOpen() const
{
    return m_device && m_device->isOpen();
}

bool TaroQIODevice::isSequential() const
{
    return m_device && m_device->isSequential();
}

bool TaroQIODevice::openForReading()
{
    if (m_aborted || !m_device)
        return false;
    // An open device keeps its mode; a ReadWrite one is refused here.
    if (m_device->isOpen())
        return isReadOnly();
    return m_device->open(QIODevice::ReadOnly);
}

bool TaroQIODevice::openForWriting()
{
    if (m_aborted || !m_device)
        return false;
    if (m_device->isOpen())
        return !isReadOnly();
    return m_device->open(QIODevice::WriteOnly | QIODevice::Truncate);
}

int TaroQIODevice::read(char *data, int maxSize)
{
    if (m_aborted || !m_device)
        return -1;
    return int(m_device->read(data, maxSize));
}

int TaroQIODevice::write(const char *data, int size)
{
    if (m_aborted || !m_device)
        return -1;
    return int(m_device->write(data, size));
}

bool TaroQIODevice::seek(qint64 position)
{
    if (m_aborted || !m_device)
        return false;
    return m_device->seek(position);
}

qint64 TaroQIODevice::pos() const
{
    return m_device ? m_device->pos() : -1;
}

qint64 TaroQIODevice::size() const
{
    return m_device ? m_device->size() : -1;
}

void TaroQIODevice::close()
{
    // Lets the adapter be used again after abort().
    m_aborted = false;
    if (m_device && m_device->isOpen())
        m_device->close();
    TaroAvIODevice::close();
}

bool TaroQIODevice::isAborted() const
{
    return m_aborted;
}

void TaroQIODevice::abort()
{
    m_aborted = true;
}
