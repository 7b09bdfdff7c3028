#pragma once

#include <QString>

// Whether fontconfig (whose choices the toolkit's font database follows here) declares the font
// it puts in place of family fixed-pitch, as the toolkit counts it. Asking the toolkit instead
// makes it load that font (for "Courier New" a whole font file nothing then shows) only to tell
// its pitch; a false answer says only that fontconfig declares no fixed pitch.
bool StandInDeclaredFixedPitch(const QString &family);
