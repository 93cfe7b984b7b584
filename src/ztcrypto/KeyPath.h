#pragma once
// The key-disk convention: how a key path names a key or certificate file.

#include <string>
#include <vector>

namespace brelo::ztcrypto {

/// A path that names a file as it stands: "/..." on this system, "X:..." and "\\..." as the
/// Windows system wrote them.
bool IsAbsoluteKeyPath(const std::string& path);

/// The file name or search mask of a key path: absolute paths unchanged, "kreda:" + rest as
/// rest + Extension, anything else as the mask "s" + path + ".*".
std::string KeyPathToFileName(const std::string& path, const std::string& extension);

/// The key-disk folders: ZTCRYPTO_KEY_DISKS (colon-separated) or /media/floppy0 and 1.
std::vector<std::string> KeyDisks();

/// The file for Name, every part of it matched without regard to case (an exact name first):
/// an absolute name when it exists; otherwise the first file (by name) matching Name on the
/// first key disk that has one. Kind (".key", ".cer") is the extension asked for: a file of that
/// kind comes before the other matches, and one of a key folder's other kinds (certificate,
/// key, request, and their GOST forms) is never taken for it. Only regular files (or links to
/// them) count. A relative name with a ".." part finds nothing, and so does one whose file,
/// links resolved, lies off the key disk it was found on. Empty: none.
std::string FindKeyFile(const std::string& name, const std::vector<std::string>& disks,
                        const std::string& kind = {});

/// Windows wildcard match ('*' and '?' for one character), letters without regard to case:
/// Latin and Cyrillic, in UTF-8.
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace brelo::ztcrypto
