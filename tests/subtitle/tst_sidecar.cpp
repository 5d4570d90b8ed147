/*
 * Checks how a video's subtitle files are found, ranked by language, decoded and recognised by
 * content. Some tests call the free functions on bare names, lists or byte strings; others write
 * real files into a temporary folder and load them through a TaroSubtitleTrack. Tables filled in
 * the _data slots feed the slots of the same name. The sample cues in the loading tests run from
 * about one to three seconds, so those tests sample the track at 2.0 and compare the text found
 * there. Locale facts are shared by the whole process, and the tests that depend on them set them
 * for one scope.
 */
#include "av/taroavlanguages.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitlesidecar.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

namespace {

using Offers = QList<QStringList>;

// The cue runs from 1 s to 3 s, so a sample at 2.0 lies well inside it. %1 marks where srt() puts
// the text.
const QByteArray kSrtCue = "1\n00:00:01,000 --> 00:00:03,000\n%1\n";

// Takes a C string, so the text ends at its first zero byte. The encoded samples passed in below
// contain none.
QByteArray srt(const char *text)
{
    // QByteArray::replace() changes the array it is called on, hence the copy of the shared
    // constant.
    return QByteArray(kSrtCue).replace("%1", text);
}

// A SAMI file with an English and a Korean caption class.
QByteArray twoClassSami()
{
    // Both classes caption the same span: text at 1000 ms, then a blank at 3000 ms. A sample at
    // 2.0 therefore gives ENGLISH or KOREAN purely by the class that was chosen.
    return "<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n"
           ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n"
           ".KOKRCC { Name: Korean; lang: ko-KR; SAMIType: CC; }\n"
           "--></STYLE></HEAD>\n<BODY>\n"
           "<SYNC Start=1000><P Class=ENUSCC>ENGLISH<P Class=KOKRCC>KOREAN\n"
           "<SYNC Start=3000><P Class=ENUSCC>&nbsp;<P Class=KOKRCC>&nbsp;\n"
           "</BODY></SAMI>\n";
}

// A folder of files made for one test, with an empty media file "clip.mp4".
struct Folder
{
    // QTemporaryDir removes the folder and its files on destruction, so files from one Folder
    // cannot turn up as sidecars in another.
    QTemporaryDir dir;

    // The media file has no content. What matters to the tests is its path, from which the folder
    // and the base name "clip" are taken.
    Folder() { write("clip.mp4", QByteArray()); }

    QString path(const QString &name) const { return dir.filePath(name); }
    QString media() const { return path(QStringLiteral("clip.mp4")); }

    // Replaces a file that already exists. QVERIFY and QCOMPARE return from the function they
    // stand in, so a failed write marks the test as failed but does not stop the calling test at
    // that point.
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }
};

// Sets the process-wide locale facts for as long as the object lives. The reset sits in the
// destructor because a failing QVERIFY leaves the test early, and later tests must not inherit the
// facts. No earlier facts are saved here, so an inner scope would not hand back those of an outer
// one.
struct LocaleScope
{
    LocaleScope(const char *name, const QByteArray &codec)
    {
        setLocaleFacts(TaroLocaleFacts { QLocale(QString::fromLatin1(name)), codec });
    }
    ~LocaleScope() { resetLocaleFacts(); }
};

// Gives the text of the first active item, or an empty string when none is active. Rows for loads
// that should fail rely on this: they expect "" rather than needing a separate check.
QString textAt(const TaroSubtitleTrack &track, double time)
{
    const QList<TaroSubtitleItem> items = track.activeItems(time);
    return items.isEmpty() ? QString() : items.first().text();
}

} // namespace

// Lets Offers be used as a column type in the test tables. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Offers)

class TestSidecar : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs these slots in order of declaration. A slot ending in _data is not a test
    // itself: it is called to fill the table before the slot with the rest of its name, so the two
    // must be renamed together.
    void buildsNameFilters();
    void readsLanguageFromName_data();
    void readsLanguageFromName();
    void ranksLanguages_data();
    void ranksLanguages();
    void choosesSidecar_data();
    void choosesSidecar();
    void findsSidecarFiles();
    void loadsSidecar_data();
    void loadsSidecar();
    void loadsSubtitlePathItself();
    void setsCodePageOfLanguage_data();
    void setsCodePageOfLanguage();
    void forcesUtf8ForUtfNames();
    void refusesOversizedFiles();
    void collectsLanguages();
    void probesFormats_data();
    void probesFormats();
    void probesOnlyFirstLines_data();
    void probesOnlyFirstLines();
    void makesMarkupFormatsByName();
};

void TestSidecar::buildsNameFilters()
{
    const QStringList filters = subtitleFileFilters();
    // The count and both ends of the list are fixed here, so adding or reordering extensions means
    // changing these lines too.
    QCOMPARE(filters.size(), 14);
    QCOMPARE(filters.first(), QStringLiteral("*.utf"));
    QCOMPARE(filters.last(), QStringLiteral("*.ass"));
    QVERIFY(filters.contains(QStringLiteral("*.utf-8")));
    QVERIFY(filters.contains(QStringLiteral("*.sami")));
}

// Expected values fall into four kinds: a three-letter code for a known tag, "*" for no tag, "#"
// plus the tag as written for an unknown one, and an empty string when the name does not belong to
// the video.
void TestSidecar::readsLanguageFromName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("language");
    QTest::newRow("untagged") << "movie.srt"
                              << "*";
    QTest::newRow("dot en") << "movie.en.srt"
                            << "eng";
    QTest::newRow("underscore eng") << "movie_eng.srt"
                                    << "eng";
    QTest::newRow("dash zh_TW") << "movie-zh_TW.srt"
                                << "cht";
    QTest::newRow("chs") << "movie.chs.ass"
                         << "chs";
    QTest::newRow("unknown tag") << "movie.xx.srt"
                                 << "#xx";
    QTest::newRow("tag as written") << "movie.Klingon.srt"
                                    << "#Klingon";
    // The base name "movie" has 5 characters. Here the sixth is "s" and not a separator, so this
    // is some other video's file.
    QTest::newRow("no separator") << "movies.srt"
                                  << "";
    QTest::newRow("other separator") << "movie+en.srt"
                                     << "";
    // The name part has 3 characters, fewer than the base length of 5, so there is no position to
    // look for a separator at.
    QTest::newRow("shorter") << "mov.srt"
                             << "";
}

void TestSidecar::readsLanguageFromName()
{
    QFETCH(QString, name);
    QFETCH(QString, language);
    // Only the length, 5 for "movie", is handed over, so the function cannot check that the name
    // starts with the base name. The paths under /v need not exist, since QFileInfo takes names
    // apart as text.
    const int baseLength = QFileInfo(QStringLiteral("/v/movie.avi")).completeBaseName().size();
    QCOMPARE(languageFromFileName(baseLength, QFileInfo(QStringLiteral("/v/") + name)), language);
}

// The expected ranks follow one pattern: a match at index i in a list of n entries gives n - i +
// 1, no match gives 1, and a refusal gives 0. With { "eng", "*" }, "eng" gets 2 - 0 + 1 = 3 and
// ".srt", matched by "*", gets 2 - 1 + 1 = 2.
void TestSidecar::ranksLanguages_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("preferences");
    QTest::addColumn<int>("rank");
    const QStringList engAny { "eng", "*" };
    QTest::newRow("first entry") << "eng" << engAny << 3;
    QTest::newRow("any entry") << ".srt" << engAny << 2;
    QTest::newRow("ignores case") << "ENG" << engAny << 3;
    QTest::newRow("unmatched") << "rus" << QStringList { "eng" } << 1;
    QTest::newRow("no preferences") << "rus" << QStringList() << 1;
    // "!" refuses whatever no earlier entry accepted. Without it "rus" would rank 1 as unmatched
    // and could still be chosen.
    QTest::newRow("refused") << "rus" << QStringList { "fre", "!" } << 0;
    QTest::newRow("accepted before refusal") << "fre" << QStringList { "fre", "!" } << 3;
    // Entries count in order, so "eng" after "!" comes too late to help.
    QTest::newRow("refused first") << "eng" << QStringList { "!", "eng" } << 0;
    // An empty entry matches like "*". "kor" gets 3 from index 0, not the 2 its own entry at index
    // 1 would give.
    QTest::newRow("empty entry takes all") << "kor" << QStringList { "", "kor" } << 3;
    // An empty language marks another video's file. It ranks 0 even though the list holds "*".
    QTest::newRow("empty language") << "" << engAny << 0;
}

void TestSidecar::ranksLanguages()
{
    QFETCH(QString, language);
    QFETCH(QStringList, preferences);
    QFETCH(int, rank);
    QCOMPARE(languageRank(language, preferences), rank);
}

// Each inner list holds the languages one file offers, and the expected file is an index into the
// outer list. No choice is -1 with an empty language.
void TestSidecar::choosesSidecar_data()
{
    QTest::addColumn<Offers>("offers");
    QTest::addColumn<QStringList>("preferences");
    QTest::addColumn<int>("file");
    QTest::addColumn<QString>("language");
    const QStringList engAny { "eng", "*" };
    // ".srt" ranks 2 through "*" and "eng" ranks 3, so the later file wins. The next row swaps the
    // files to show that order does not matter when ranks differ.
    QTest::newRow("english after untagged")
        << Offers { { ".srt" }, { "eng" } } << engAny << 1 << "eng";
    QTest::newRow("english before untagged")
        << Offers { { "eng" }, { ".srt" } } << engAny << 0 << "eng";
    QTest::newRow("french or nothing")
        << Offers { { "eng" }, { ".srt" } } << QStringList { "fre", "!" } << -1 << "";
    QTest::newRow("nothing wanted") << Offers { { "eng" } } << QStringList { "!" } << -1 << "";
    // Both offers rank 2 through "*", and the earlier one is kept.
    QTest::newRow("tie keeps the first")
        << Offers { { ".srt" }, { "eng" } } << QStringList { "*" } << 0 << ".srt";
    // With no preferences a named language ranks 1 and the empty one 0, so file 0 is passed over
    // and "rus" at index 1 comes first.
    QTest::newRow("empty list takes the first tagged")
        << Offers { { "" }, { "rus" }, { ".srt" } } << QStringList() << 1 << "rus";
    QTest::newRow("another video's file alone") << Offers { { "" } } << QStringList() << -1 << "";
    QTest::newRow("another video's file with any")
        << Offers { { "" } } << QStringList { "*" } << -1 << "";
    // "rus" and "eng" rank 2 through "*", while "kor" ranks 3. The second file wins through its
    // second language, and that language is returned with it.
    QTest::newRow("a class of a file")
        << Offers { { "rus" }, { "eng", "kor" } } << QStringList { "kor", "*" } << 1 << "kor";
    QTest::newRow("nothing offered") << Offers() << engAny << -1 << "";
}

void TestSidecar::choosesSidecar()
{
    QFETCH(Offers, offers);
    QFETCH(QStringList, preferences);
    QFETCH(int, file);
    QFETCH(QString, language);
    const TaroSidecarChoice choice = chooseSidecar(offers, preferences);
    QCOMPARE(choice.file, file);
    QCOMPARE(choice.language, language);
}

void TestSidecar::findsSidecarFiles()
{
    Folder folder;
    // The extension may be in any letter case, but the base name must match exactly, so "Clip.srt"
    // is left out. "clips.srt" is found because it starts with "clip"; it is ruled out later, when
    // its name yields an empty language.
    for (const char *name : { "clip.srt", "clip.EN.SRT", "clip.Ass", "Clip.srt", "clip.txt.bak",
             "clip.avi", "other.srt", "clips.srt" })
        folder.write(QString::fromLatin1(name), srt("x"));
    // A folder whose name looks like a subtitle file must not be listed.
    QVERIFY(QDir(folder.dir.path()).mkdir(QStringLiteral("clip.dir.srt")));
    QStringList found;
    for (const QFileInfo &file : findSidecarFiles(QFileInfo(folder.media())))
        found << file.fileName();
    // Sorting makes the comparison independent of the order in which files are listed. Capitals
    // sort before small letters, and "." before "s", which gives the order expected below.
    found.sort();
    QCOMPARE(found, QStringList({ "clip.Ass", "clip.EN.SRT", "clip.srt", "clips.srt" }));
}

// Names and contents run in parallel, one entry per file. When no file is chosen the track keeps
// the language "*" and has no text.
void TestSidecar::loadsSidecar_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<QStringList>("preferences");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    const QStringList engAny { "eng", "*" };
    QTest::newRow("english over untagged")
        << QStringList { "clip.srt", "clip.en.srt" }
        << QList<QByteArray> { srt("UNTAGGED"), srt("ENGLISH") } << engAny << true << "eng"
        << "ENGLISH";
    QTest::newRow("french or nothing")
        << QStringList { "clip.en.srt" } << QList<QByteArray> { srt("ENGLISH") }
        << QStringList { "fre", "!" } << false << "*"
        << "";
    QTest::newRow("nothing wanted")
        << QStringList { "clip.srt" } << QList<QByteArray> { srt("UNTAGGED") }
        << QStringList { "!" } << false << "*"
        << "";
    // "clips.srt" offers an empty language and ranks 0, so "clip.srt" with rank 1 is loaded
    // although the preference list is empty.
    QTest::newRow("empty list skips another video's file")
        << QStringList { "clips.srt", "clip.srt" }
        << QList<QByteArray> { srt("OTHER"), srt("UNTAGGED") } << QStringList() << true << ".srt"
        << "UNTAGGED";
    QTest::newRow("another video's file alone")
        << QStringList { "clips.srt" } << QList<QByteArray> { srt("OTHER") } << QStringList()
        << false << "*"
        << "";
    QTest::newRow("another video's file alone, any")
        << QStringList { "clips.srt" } << QList<QByteArray> { srt("OTHER") } << QStringList { "*" }
        << false << "*"
        << "";
    QTest::newRow("extension in capitals")
        << QStringList { "clip.EN.SRT" } << QList<QByteArray> { srt("ENGLISH") } << engAny << true
        << "eng"
        << "ENGLISH";
    QTest::newRow("base name in other letter case")
        << QStringList { "Clip.srt" } << QList<QByteArray> { srt("OTHER") } << engAny << false
        << "*"
        << "";
    // {25}{75} counts frames. At the 25 frames per second set by the test, the cue runs from 1 s
    // to 3 s.
    QTest::newRow("microdvd sub offers its extension")
        << QStringList { "clip.sub" } << QList<QByteArray> { "{25}{75}MICRODVD\n" }
        << QStringList { "*" } << true << ".sub"
        << "MICRODVD";
    // "kor" matches the single preference and ranks 2, while "eng" is unmatched and ranks 1. The
    // SAMI file wins, and its Korean class is the one shown.
    QTest::newRow("sami class by preference")
        << QStringList { "clip.en.srt", "clip.smi" }
        << QList<QByteArray> { srt("ENGLISH SRT"), twoClassSami() } << QStringList { "kor" } << true
        << "kor"
        << "KOREAN";
    // Both classes rank 2 through "*", so the first one, English, is kept.
    QTest::newRow("sami first class on a tie")
        << QStringList { "clip.smi" } << QList<QByteArray> { twoClassSami() }
        << QStringList { "fre", "*" } << true << "eng"
        << "ENGLISH";
    QTest::newRow("sami without captions offers nothing")
        << QStringList { "clip.smi" } << QList<QByteArray> { "<SAMI><BODY></BODY></SAMI>\n" }
        << QStringList { "*" } << false << "*"
        << "";
    // The spaces around HELLO belong to the expected text of this format.
    QTest::newRow("realtext")
        << QStringList { "clip.rt" }
        << QList<QByteArray> { "<window type=\"generic\">\n<time start=\"0:00:01.0\"/>HELLO\n"
                               "<time start=\"0:00:03.0\"/><clear/>\n</window>\n" }
        << engAny << true << ".rt"
        << " HELLO ";
    // The file is chosen by name, so the language is already ".txt" when its content turns out to
    // match no format. This differs from the rows where nothing is chosen and the language stays
    // "*".
    QTest::newRow("unknown content")
        << QStringList { "clip.txt" } << QList<QByteArray> { "just words\n" } << engAny << false
        << ".txt"
        << "";
}

void TestSidecar::loadsSidecar()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(QStringList, preferences);
    QFETCH(bool, loaded);
    QFETCH(QString, language);
    QFETCH(QString, text);
    Folder folder;
    for (int i = 0; i < names.size(); ++i)
        folder.write(names.at(i), contents.at(i));
    TaroSubtitleTrack track;
    track.setVideoGeometry(640, 480, 25.0, 1.0);
    QCOMPARE(track.loadSidecar(folder.media(), preferences), loaded);
    QCOMPARE(track.language(), language);
    QCOMPARE(textAt(track, 2.0), text);
}

// A path that is itself a subtitle file is loaded directly, with no search for sidecars.
// "clip.en.fr.srt" is the bait: as a sidecar of "clip.en" it would be French and match the
// preference. The language stays "*" because no tag is read from the name.
void TestSidecar::loadsSubtitlePathItself()
{
    Folder folder;
    folder.write(QStringLiteral("clip.en.srt"), srt("ENGLISH"));
    folder.write(QStringLiteral("clip.en.fr.srt"), srt("FRENCH"));
    TaroSubtitleTrack track;
    QVERIFY(track.loadSidecar(folder.path(QStringLiteral("clip.en.srt")), { "fre" }));
    QCOMPARE(track.language(), QStringLiteral("*"));
    QCOMPARE(textAt(track, 2.0), QStringLiteral("ENGLISH"));
}

// The language tag in the name selects the code page. The codec column says how the test encodes
// the text, and the encoding column is the name the track reports for it.
void TestSidecar::setsCodePageOfLanguage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("encoding");
    QTest::newRow("traditional chinese") << "clip-zh_TW.srt" << QByteArray("Big5") << "windows-950";
    QTest::newRow("simplified chinese") << "clip.chs.srt" << QByteArray("GBK") << "CP936";
    QTest::newRow("russian") << "clip_rus.srt" << QByteArray("windows-1251") << "CP1251";
    QTest::newRow("untagged keeps automatic") << "clip.srt" << QByteArray() << "*";
}

void TestSidecar::setsCodePageOfLanguage()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, codec);
    QFETCH(QString, encoding);
    // Fixed facts keep the result from depending on the machine that runs the test.
    const LocaleScope locale("en_US", "UTF-8");
    // The words must exist in the codec used, or encoding would lose characters. These four
    // Chinese characters are found in both Big5 and GBK.
    const QString words = codec.isEmpty() ? QStringLiteral("plain")
        : codec == "windows-1251"         ? QStringLiteral("Привет")
                                          : QStringLiteral("中文字幕");
    const QByteArray bytes
        = codec.isEmpty() ? words.toLatin1() : QTextCodec::codecForName(codec)->fromUnicode(words);
    Folder folder;
    folder.write(name, srt(bytes.constData()));
    TaroSubtitleTrack track;
    QVERIFY(track.loadSidecar(folder.media(), { "*" }));
    QCOMPARE(track.encoding(), encoding);
    QCOMPARE(textAt(track, 2.0), words);
}

void TestSidecar::forcesUtf8ForUtfNames()
{
    // A Russian locale with windows-1251 matches the configured CP1251, so nothing but the file
    // name points to UTF-8.
    const LocaleScope locale("ru_RU", "windows-1251");
    // One stray byte makes the text invalid UTF-8, so only the name can say what it is.
    const QByteArray bytes = QStringLiteral("Привет").toUtf8() + "\xff";
    for (const char *name : { "clip.utf", "clip.en.utf8", "clip.utf-8" }) {
        // A new folder for each name leaves one candidate at a time, so each name is tested by
        // itself.
        Folder folder;
        folder.write(QString::fromLatin1(name), srt(bytes.constData()));
        TaroSubtitleTrack track;
        // Set before loading, to show that the name overrides a configured code page.
        track.setEncoding(QStringLiteral("CP1251"));
        QVERIFY2(track.loadSidecar(folder.media(), { "*" }), name);
        QCOMPARE(track.encoding(), QStringLiteral("UTF-8"));
        // Just the start is compared, because the stray byte after the word also leaves something
        // in the decoded text.
        QVERIFY2(textAt(track, 2.0).startsWith(QStringLiteral("Привет")), name);
    }
    // The same bytes in a ".srt" are read in the configured code page.
    Folder folder;
    folder.write(QStringLiteral("clip.srt"), srt(bytes.constData()));
    TaroSubtitleTrack track;
    track.setEncoding(QStringLiteral("CP1251"));
    QVERIFY(track.loadSidecar(folder.media(), { "*" }));
    QCOMPARE(track.encoding(), QStringLiteral("CP1251"));
    // Read as CP1251, each two-byte letter becomes two characters: the bytes D0 9F of the first
    // letter turn into "Рџ".
    QVERIFY(!textAt(track, 2.0).startsWith(QStringLiteral("Привет")));
}

void TestSidecar::refusesOversizedFiles()
{
    // 33 MiB, or 34,603,008 bytes, is above the limit that applies to each of the two files below.
    const qint64 oversized = 33 * 1024 * 1024;
    Folder folder;
    folder.write(QStringLiteral("clip.srt"), srt("LARGE"));
    QFile large(folder.path(QStringLiteral("clip.srt")));
    QVERIFY(large.resize(oversized)); // sparse: the cue, then zero bytes
    TaroSubtitleTrack track;
    QVERIFY(!track.loadSidecar(folder.media(), { "*" }));
    QVERIFY(track.items().isEmpty());
    // The limit holds for a direct load with a named format too, not just for the sidecar search.
    QVERIFY(!track.loadFile(large.fileName(), QStringLiteral("srt")));

    // A ".sub" is opened to list its languages: not when it is too large.
    folder.write(QStringLiteral("clip.sub"), "{25}{75}LARGE\n");
    QFile largeSub(folder.path(QStringLiteral("clip.sub")));
    QVERIFY(largeSub.resize(oversized));
    // "clip.srt" is listed although it is just as large, since its entry comes from the name
    // alone. The ".sub" has to be opened, and is therefore missing.
    QCOMPARE(TaroSubtitleTrack::availableLanguages(folder.media()), QStringList { ".srt" });

    // At the limit a file is still read: that of text formats for a ".sub".
    QVERIFY(largeSub.resize(kSubtitleTextFileLimit));
    QVERIFY(track.loadFile(largeSub.fileName(), QString()));
    QCOMPARE(textAt(track, 2.0), QStringLiteral("LARGE"));
}

void TestSidecar::collectsLanguages()
{
    Folder folder;
    folder.write(QStringLiteral("clip.srt"), srt("UNTAGGED"));
    folder.write(QStringLiteral("clip.en.srt"), srt("ENGLISH"));
    folder.write(QStringLiteral("clip_rus.srt"), srt("RUSSIAN"));
    folder.write(QStringLiteral("clip-zh_TW.srt"), srt("CHINESE"));
    folder.write(QStringLiteral("clip.xx.srt"), srt("XX"));
    folder.write(QStringLiteral("clips.srt"), srt("OTHER"));
    folder.write(QStringLiteral("clip.sub"), "{25}{75}MICRODVD\n");
    folder.write(QStringLiteral("clip.smi"), twoClassSami());
    // Tagged container files are listed by their tag without being read.
    folder.write(QStringLiteral("clip.fr.smi"), "not a subtitle file");
    // An untagged one that does not load lists nothing.
    folder.write(QStringLiteral("clip.sami"), "not a subtitle file");

    QStringList languages = TaroSubtitleTrack::availableLanguages(folder.media());
    languages.sort();
    // "eng" stands twice, once for "clip.en.srt" and once for the English SAMI class: duplicates
    // are kept. "clips.srt" adds nothing, as it belongs to another video. Both lists are sorted so
    // that folder order does not matter here.
    QStringList wanted { ".srt", "eng", "rus", "cht", "#xx", ".sub", "eng", "kor", "fre" };
    wanted.sort();
    QCOMPARE(languages, wanted);

    // The folder's order is kept: the SAMI file's classes stay together, in code order.
    const QStringList listed = collectSidecarLanguages(folder.media());
    // "kor" occurs once, so the entry before it must be the other class of the same file. If "kor"
    // is missing, indexOf() gives -1 and this becomes -2, which the next check catches before at()
    // is called.
    const int english = listed.indexOf(QStringLiteral("kor")) - 1;
    QVERIFY(english >= 0);
    QCOMPARE(listed.at(english), QStringLiteral("eng"));
    QVERIFY(collectSidecarLanguages(folder.path(QStringLiteral("none.mp4"))).isEmpty());
}

// The format column holds the name of the format found, or an empty string for none.
void TestSidecar::probesFormats_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("format");
    QTest::newRow("ass") << QByteArray("Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hi")
                         << "ass";
    QTest::newRow("ass in any case") << QByteArray("dIALOGUE: x") << "ass";
    // This line fits both ASS and SRT, and ASS has to win.
    QTest::newRow("ass before srt on one line")
        << QByteArray("DIALOGUE: 00:00:01,000 --> 00:00:03,000") << "ass";
    QTest::newRow("ass line first, srt lines after")
        << QByteArray("Dialogue: x\n1\n00:00:01,000 --> 00:00:03,000\nHi\n") << "ass";
    QTest::newRow("srt") << QByteArray("1\n00:00:01,000 --> 00:00:03,000\nHi\n") << "srt";
    // Single digits, a point instead of a comma and extra spaces around the arrow are accepted.
    QTest::newRow("srt with points") << QByteArray("0:0:1.5  -->  0:0:3.5") << "srt";
    QTest::newRow("sami") << QByteArray("<html><sami>") << "sami";
    QTest::newRow("microdvd") << QByteArray("{25}{75}Hi") << "microdvd";
    QTest::newRow("microdvd open end") << QByteArray("{25}{}Hi") << "microdvd";
    QTest::newRow("mpl2") << QByteArray("[10][30]Hi") << "mpl2";
    QTest::newRow("subviewer") << QByteArray("[INFORMATION]\n00:00:01.00,00:00:03.00\nHi")
                               << "subviewer";
    QTest::newRow("jacosub") << QByteArray("0:00:01.00 0:00:03.00 D Hi") << "jacosub";
    QTest::newRow("vplayer") << QByteArray("00:00:01:Hi") << "vplayer";
    QTest::newRow("realtext") << QByteArray("<WINDOW type=\"generic\">") << "rt";
    QTest::newRow("pjs") << QByteArray("10, 30, \"Hi\"") << "pjs";
    // Differs from the row above by ending right after the opening quote, which is not enough for
    // a match.
    QTest::newRow("pjs needs a character after the quote") << QByteArray("10, 30, \"") << "";
    QTest::newRow("mpsub time") << QByteArray("FORMAT=TIME") << "mpsub";
    QTest::newRow("mpsub frames") << QByteArray("FORMAT=25") << "mpsub";
    // Letter case counts here, unlike in the ASS and RealText rows.
    QTest::newRow("mpsub is case-sensitive") << QByteArray("format=TIME") << "";
    QTest::newRow("aqtitle") << QByteArray("-->> 1000") << "aqtitle";
    QTest::newRow("subrip09") << QByteArray("[00:00:01]\nHi") << "subrip09";
    QTest::newRow("nothing") << QByteArray("just words\nand more\n") << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestSidecar::probesFormats()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, format);
    TaroSubtitleLineReader reader;
    reader.setData(data);
    QCOMPARE(probeSubtitleFormatName(reader), format);
    TaroSubtitleTrack track;
    // Probing reads lines from the reader, so it must go back to the start before the second probe
    // sees the same data.
    reader.rewind();
    const std::unique_ptr<TaroSubtitleFormat> made = probeSubtitleFormat(&track, reader);
    if (made)
        QCOMPARE(made->name(), format);
}

void TestSidecar::probesOnlyFirstLines_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("format");
    QTest::newRow("srt cue on line 100") << 100 << "srt"
                                         << "srt";
    QTest::newRow("srt cue on line 120") << 120 << "srt"
                                         << "";
    QTest::newRow("ass event on line 150") << 150 << "ass"
                                           << "ass";
    QTest::newRow("ssa event on line 150") << 150 << "ssa"
                                           << "ass";
    QTest::newRow("txt on line 150") << 150 << "txt"
                                     << "";
}

void TestSidecar::probesOnlyFirstLines()
{
    QFETCH(int, line);
    QFETCH(QString, extension);
    QFETCH(QString, format);
    QByteArray data;
    // Writes line - 1 filler lines, so the deciding line lands exactly on the wanted number: for
    // 100, 99 fillers and then the cue. The filler must match no format itself, or probing would
    // end early.
    for (int i = 1; i < line; ++i)
        data += "Style: Default,Arial,20\n";
    // The SRT cue has no number line before it, because that would push the time line one further
    // down.
    data += extension == QLatin1String("srt")
        ? "00:00:01,000 --> 00:00:03,000\nHi\n"
        : "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hi\n";
    TaroSubtitleLineReader reader;
    reader.setData(data);
    QCOMPARE(probeSubtitleFileFormatName(extension, reader), format);
}

void TestSidecar::makesMarkupFormatsByName()
{
    // Declared before the formats, which are given its address, so it outlives them.
    TaroSubtitleTrack track;
    for (const char *name : { "sami", "rt" }) {
        const std::unique_ptr<TaroSubtitleFormat> format
            = createSubtitleFormat(QString::fromLatin1(name), &track);
        QVERIFY2(format, name);
        QCOMPARE(format->name(), QString::fromLatin1(name));
    }
    // Names must match in letter case; an unknown name gives a null pointer.
    QVERIFY(!createSubtitleFormat(QStringLiteral("SAMI"), &track));
}

// The class is defined in a .cpp file, so the moc output has to be included below, or the
// functions declared by Q_OBJECT would have no definitions.
TARO_TEST_MAIN(TestSidecar)
#include "tst_sidecar.moc"
