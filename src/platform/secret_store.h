#pragma once

#include <QString>

namespace mervantole::secrets {

// Stored passwords carry this marker so a protected value is told apart from a plain one that a
// person typed into config.json by hand.
inline constexpr char16_t kMarker[] = u"mvsecret1:";

bool isProtected(const QString& stored);

// Protects a password for the current user (DPAPI on Windows; on Linux a libsodium secretbox whose
// key lives in a file readable by the user alone, in the program's folder). Empty stays empty.
// Throws BridgeError when the protection itself fails.
QString protect(const QString& plain, const QString& programFolder);

// The password behind a stored value: a plain value is the password itself; a protected value that
// cannot be opened here (another user's or machine's file, a lost key) gives the empty text.
QString reveal(const QString& stored, const QString& programFolder);

// Replaces a key file that cannot be a key (wrong size, as a crash while it was first written
// could leave it) by a new one. Only for a caller that knows no value protected with it exists:
// the old key, whatever it was, is lost. Does nothing on Windows, where no key file is kept.
void replaceDamagedKey(const QString& programFolder);

} // namespace mervantole::secrets
