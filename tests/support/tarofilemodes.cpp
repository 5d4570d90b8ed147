#include "tarofilemodes.h"

#include <cerrno>
#include <cstring>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int kOverrides[] = { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH };

struct Capabilities
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
};

QString systemError(const char *call)
{
    return QStringLiteral("%1: %2").arg(
        QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
}

// Turns the overrides off in the calling thread's sets: the effective one, and with `forGood`
// the permitted and inheritable ones too. Empty, or why not.
QString turnOff(bool forGood, bool on = false)
{
    Capabilities caps;
    if (syscall(SYS_capget, &caps.header, caps.data) != 0)
        return systemError("capget");
    for (const int cap : kOverrides) {
        auto &set = caps.data[CAP_TO_INDEX(cap)];
        if (on) {
            set.effective |= CAP_TO_MASK(cap);
            continue;
        }
        set.effective &= ~CAP_TO_MASK(cap);
        if (forGood) {
            set.permitted &= ~CAP_TO_MASK(cap);
            set.inheritable &= ~CAP_TO_MASK(cap);
        }
    }
    if (syscall(SYS_capset, &caps.header, caps.data) != 0)
        return systemError("capset");
    return QString();
}

} // namespace

namespace TaroTest {

FileModesBite::FileModesBite()
    : m_problem(turnOff(false))
{
}

FileModesBite::~FileModesBite()
{
    if (m_problem.isEmpty())
        turnOff(false, true);
}

QString obeyFileModesForGood()
{
    // A program root starts gets every capability of this set back.
    for (const int cap : kOverrides) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return systemError("prctl(PR_CAPBSET_DROP)");
    }
    return turnOff(true);
}

} // namespace TaroTest
