#pragma once
// The rule for every library the programs load at run time: its file is loaded only when no one
// but root or the caller can change what its path leads to. Every folder from the root down is
// checked (links followed one by one, the folder that holds each link checked too): owned by
// root or the caller, and not writable by group or others unless it is sticky and the entry
// taken from it is owned by root or the caller (as /tmp). The file itself must be a regular file
// owned by root or the caller and not writable by group or others. It is opened without
// following a link, checked again on the open file, and that open file is what gets loaded
// (dlopen of /proc/self/fd/N), so what was checked is what runs.

#include <string>
#include <vector>

namespace brelo {

/// Why a library file is refused.
enum class TLibrarySkip {
    None,
    Relative,        // the path (or a folder of a search path) is not absolute
    FolderWritable,  // a folder on the way is writable by group or others and not sticky
    FolderOwner,     // a folder on the way belongs to another user
    EntryOwner,      // an entry of a sticky folder open to others belongs to another user
    FileWritable,    // the file is writable by group or others
    FileOwner,       // the file belongs to another user
    NotRegular,      // the path leads to something other than a regular file
    Links,           // too many links on the way (or a loop)
};

/// The verdict on one path.
struct TLibraryCheck {
    TLibrarySkip Skip = TLibrarySkip::None;
    bool Missing = false;  // no such file, or a folder on the way is missing
    int Error = 0;         // errno of another failure to reach the file (0: none)
    std::string At;        // the folder, entry or file the verdict is about
    std::string Path;      // the file reached, every link resolved (when it was reached)
    bool Passed() const { return Skip == TLibrarySkip::None && !Missing && Error == 0; }
};

/// An open library file that passed the rule; closes on destruction.
class TLibraryFile {
public:
    TLibraryFile() = default;
    ~TLibraryFile();
    TLibraryFile(TLibraryFile&& Other) noexcept;
    TLibraryFile& operator=(TLibraryFile&& Other) noexcept;
    TLibraryFile(const TLibraryFile&) = delete;
    TLibraryFile& operator=(const TLibraryFile&) = delete;

    /// Checks Path by the rule and opens it; an empty object (see Check) when refused.
    static TLibraryFile Open(const std::string& Path, TLibraryCheck& Check);

    bool IsOpen() const noexcept { return FFd >= 0; }
    int Fd() const noexcept { return FFd; }
    /// The path the loader is given: /proc/self/fd/N.
    std::string LoaderPath() const;
    /// Gives up the descriptor without closing it.
    int Release() noexcept;

private:
    explicit TLibraryFile(int Fd) : FFd(Fd) {}
    int FFd = -1;
};

/// The folders the loader would search for a bare file name from this program, in its order:
/// the program's RPATH, LD_LIBRARY_PATH as the program started with it, its RUNPATH, the
/// folders of /etc/ld.so.conf (the loader's cache), then the system folders.
std::vector<std::string> LibrarySearchFolders();

/// Folder + "/" + Name, without a second "/" when Folder ends with one.
std::string InFolder(const std::string& Folder, const std::string& Name);

/// Stable name of a reason for scripts: "relative", "folder_writable", "folder_owner",
/// "entry_owner", "file_writable", "file_owner", "not_regular", "links"; empty for none.
const char* LibrarySkipKey(TLibrarySkip Skip);

/// One line for a developer: the reason and the path it is about.
std::string LibraryCheckText(const TLibraryCheck& Check);

}  // namespace brelo
