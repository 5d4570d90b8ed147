#ifndef TAROADDRESSWATCH_H
#define TAROADDRESSWATCH_H

#include <QtGlobal>

// A kernel route socket that hears of every IPv4 address added to or removed from an interface
// of this network namespace. Not a QObject: the owner polls its descriptor (a QSocketNotifier)
// on whichever thread runs the watch.
class TaroAddressWatch
{
public:
    TaroAddressWatch() = default;
    ~TaroAddressWatch();

    // False, logged under "sys", when the socket can't be made.
    bool open();
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // Drains what is pending without blocking; the number of address changes read.
    int readChanges();

private:
    Q_DISABLE_COPY(TaroAddressWatch)

    int m_fd = -1;
};

#endif // TAROADDRESSWATCH_H
