/*
 * Asks fontconfig's current configuration which font it would substitute for a family, and reads
 * the spacing from that match.
 */
#include "fontstandin.h"

#include <fontconfig/fontconfig.h>

bool StandInDeclaredFixedPitch(const QString &family)
{
    const QByteArray name = family.toUtf8();
    FcPattern *pattern = FcPatternCreate();
    if (!pattern)
        return false;
    bool fixed = false;
    if (FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(name.constData()))
        && FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
        // Matching needs this after the config rules, to fill in what they left unset.
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern *match = FcFontMatch(nullptr, pattern, &result)) {
            // Proportional fonts carry no spacing; dual-width ones are not fixed to the toolkit.
            int spacing = FC_PROPORTIONAL;
            // Charcell (110) passes too, being above mono (100); dual (90) fails.
            fixed = FcPatternGetInteger(match, FC_SPACING, 0, &spacing) == FcResultMatch
                && spacing >= FC_MONO;
            // The match is a separate pattern the caller owns.
            FcPatternDestroy(match);
        }
    }
    FcPatternDestroy(pattern);
    return fixed;
}
