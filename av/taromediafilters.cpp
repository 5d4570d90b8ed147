/*
 * Turns two bar-separated tables of extensions into name filters for video and audio files. Each
 * public function builds its list from its table on the first call and returns that same list from
 * then on.
 */
#include "av/taromediafilters.h"

#include <QString>

namespace {

// Extensions in lower case without dots; a few stand in a table twice.
const char kVideoTable[]
    = "264|3g2|3gp|3gp2|3gpp|3gpp2|3p2|60d|787|ajp|ale|am|amc|amv|anim|arf|asf|asx|avb|avi|"
      "avs|bik|bin|bix|bnp|box|bs4|bsf|byu|camrec|camv|cel|cine|cvc|d2v|d3v|dat|dav|dce|dck|"
      "dcr|dif|dir|divx|dlx|dmb|dnc|dpa|dpg|dsy|dv|dv-avi|dv4|dvr|dvr-ms|dvx|evo|eye|f4v|fbr|"
      "fbz|flc|flh|fli|flv|flx|gl|grasp|gts|gvi|h264|hdmov|hkm|ircp|irf|ismv|iva|ivf|ivr|ivs|"
      "jts|jtv|k3g|lrec|lsf|m15|m1pg|m1v|m21|m2a|m2p|m2t|m2ts|m2v|m4e|m4u|m4v|m75|mgv|mj2|"
      "mjp|mjpg|mk3d|mkv|mmv|mnv|mob|mod|moi|moov|mov|movie|mp21|mp2v|mp4|mp4v|mpe|mpeg|"
      "mpeg4|mpg|mpg2|mpl|mpv|mpv2|mqv|mts|mtv|mvd|mve|mxf|mys|nsv|nuv|ogm|ogv|ogx|par|pds|"
      "pgi|piv|pmf|pmv|pns|psh|pssd|pva|pvr|pxv|qt|qtm|r3d|rcd|rdb|rec|rm|rmd|rms|rmvb|roq|"
      "rp|rts|rv|scc|scm|scn|sec|seq|sfd|sfvidcap|siv|smk|smv|spl|str|svi|swf|tivo|tod|tp|"
      "tp0|tpd|trp|ts|tsp|tvs|usm|vc1|vcr|vcv|vdo|vdr|vdx|vfw|vfz|vgz|vid|video|viewlet|viv|"
      "vivo|vob|vp3|vp6|vp7|vro|vs4|vse|webm|wm|wmd|wmv|wot|wtv|xfl|xlmv|xvid|yuv|zm1|zm2|"
      "zm3|zmv|dcr|fbr|m21";

// The compiler joins these literals, so each line but the last ends in a bar; without it "akp" and
// "al" would become "akpal". Some extensions, such as mod, mgv and tsp, are in the video table
// too, so one file can match both lists.
const char kAudioTable[]
    = "3ga|669|8svx|a52|aa|aa3|aac|aax|ab|abc|ac3|acm|acp|act|adt|adts|afc|aif|aifc|aiff|akp|"
      "al|alac|alaw|amf|amr|ams|aob|ape|apf|aria|at3|atrac|au|aud|avr|awb|brstm|bwf|c01|caf|"
      "caff|cdda|cfa|cpt|csh|dbm|dct|dig|dls|dmf|dra|ds2|dsf|dsm|dss|dts|dtshd|dvf|dwa|dwd|"
      "ear|f32|f64|far|fda|fla|flac|g721|g723|g726|gbs|gsm|hma|hmi|ics|iff|imp|isma|it|itgz|"
      "itr|itz|jo|jo-7z|la|lqt|lvp|lwv|m1a|m4a|m4b|m4r|ma1|mbr|mdgz|mdl|mdr|mdz|med|mgv|mid|"
      "mka|mlp|mo3|mod|mp1|mp2|mp3|mpa|mpc|mpga|mpu|msv|mt2|mt9|mtm|muz|ncw|nra|nsa|nsf|nvf|"
      "odm|ofr|oga|ogg|okt|omg|pca|pcast|pcm|pna|psf|psm|ptm|pvc|qcp|r1m|ra|rax|rbs|record|"
      "rip|rmf|rmj|rmx|rso|rx2|s3gz|s3m|s3r|s3z|saf|sb|sd|sd2|ses|sesx|sf|shn|sid|snd|sou|"
      "sph|spx|sseq|ssnd|stm|svx|sw|swa|syn|toc|tsp|tta|tun|txw|u|u8|uax|ub|ulaw|ult|ulw|umx|"
      "uw|v2m|vag|val|vap|vb|voc|voi|vox|vpm|vqf|vrf|vyf|w01|w64|wav|wave|wax|wma|wus|wv|xa|"
      "xfs|xm|xmgz|xmr|xmz|ym|zvd|zvr|au|dig|med|wav|xa";

// Splitting keeps empty pieces, so a doubled bar in a table would add the filter "*.", which has
// no extension.
QStringList buildFilters(const char *table)
{
    QStringList filters;
    const QStringList pieces = QString::fromLatin1(table).split(QLatin1Char('|'));
    for (const QString &piece : pieces)
        filters << QStringLiteral("*.") + piece;
    // Works within one table: the second "wav" goes, while "mod" stays in both lists.
    filters.removeDuplicates();
    filters.sort(Qt::CaseSensitive);
    return filters;
}

} // namespace

QStringList videoFileFilters()
{
    // A function-level static is built exactly once, even when threads race for it.
    static const QStringList filters = buildFilters(kVideoTable);
    // QStringList shares its data implicitly, so returning it by value is cheap, and a caller that
    // changes its copy leaves the static list as it was.
    return filters;
}

QStringList audioFileFilters()
{
    static const QStringList filters = buildFilters(kAudioTable);
    return filters;
}
