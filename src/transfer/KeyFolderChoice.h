#pragma once
// The key folder the window proposes when it opens. Started from the desktop menu its working
// folder is the home folder, which never holds the keys; the proposal looks where they are.

#include <string>
#include <vector>

namespace brelo {

/// Where the desktop mounts this user's removable media: /media/USER and /run/media/USER.
std::vector<std::string> RemovableMediaFolders();

/// True when Folder holds a key set's files: CA.CER and a certificate with its key of some
/// login (letter case ignored).
bool HoldsKeySet(const std::string& Folder);

/// WorkingFolder when it holds a key set (started from the key disk, as scripts/demo does);
/// else Remembered (the last folder whose keys were proven) while it is still a folder; else
/// the first medium under MediaFolders, or folder right under one, that holds a key set; else
/// empty.
std::string ProposeKeyFolder(const std::string& WorkingFolder, const std::string& Remembered,
                             const std::vector<std::string>& MediaFolders);

}  // namespace brelo
