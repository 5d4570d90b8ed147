#ifndef TAROLISTTESTENV_H
#define TAROLISTTESTENV_H

#include "support/tarotestenv.h"

#include <QLocale>

namespace TaroTest {

// Makes the system locale English (US), whatever the machine's: browsing replies sort names
// and write dates and sizes in the system locale. Qt reads the locale from the environment
// once, on first use, so this must run before anything else touches a locale (the test
// environment later pins LC_ALL to C for everything else, which Qt then no longer reads).
inline bool pinEnglishSystemLocale()
{
    qputenv("LC_ALL", "en_US.UTF-8");
    return QLocale::system().name() == QLatin1String("en_US");
}

} // namespace TaroTest

#define TARO_LIST_TEST_MAIN(TestObject)                                                            \
    static const bool taroEnglishSystemLocale = TaroTest::pinEnglishSystemLocale();                \
    TARO_TEST_MAIN(TestObject)

#endif // TAROLISTTESTENV_H
