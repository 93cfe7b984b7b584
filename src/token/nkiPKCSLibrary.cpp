#include "token/nkiPKCSAPI.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "core/Text.h"
#include "token/nkiPKCSDetail.h"

namespace brelo {

using namespace pkcs_detail;

// ---- TPkcsSession ----

TPkcsSession::TPkcsSession(TPkcsSession&& Other) noexcept
    : FFunctions(Other.FFunctions), FHandle(std::exchange(Other.FHandle, CK_INVALID_HANDLE)) {}

TPkcsSession& TPkcsSession::operator=(TPkcsSession&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFunctions = Other.FFunctions;
        FHandle = std::exchange(Other.FHandle, CK_INVALID_HANDLE);
    }
    return *this;
}

CK_RV TPkcsSession::Close() noexcept {
    if (!IsOpen() || FFunctions == nullptr) {
        return CKR_OK;
    }
    const CK_SESSION_HANDLE handle = std::exchange(FHandle, CK_INVALID_HANDLE);
    FFunctions->C_Logout(handle);
    return FFunctions->C_CloseSession(handle);
}

// ---- TnkiPKCS: life ----

TnkiPKCS::TnkiPKCS(const TPKCSMaker& Maker) : FMaker(Maker) {
    for (std::string_view maker : Maker.Makers) {
        if (!maker.empty()) {
            FManufacturers.emplace_back(maker);
        }
    }
}

std::unique_ptr<TnkiPKCS> TnkiPKCS::Create(const TPKCSMaker& Maker) {
    std::unique_ptr<TnkiPKCS> library(new TnkiPKCS(Maker));
    library->LoadVendorLibrary();
    return library;
}

std::string TnkiPKCS::LibraryName() const {
    return FMaker.LibraryFile;
}

std::uint8_t TnkiPKCS::LibraryKind() const {
    return FMaker.Kind;
}

SecureString TnkiPKCS::PadAdminPin(const SecureString& Pin, std::size_t Length) {
    SecureString padded = Pin;
    if (padded.size() < Length) {
        padded.resize(Length, '\0');
    }
    return padded;
}

SecureString TnkiPKCS::AdminPin(const SecureString& Pin) const {
    return PadAdminPin(Pin, FMaker.AdminPinLength);
}

TnkiPKCS::~TnkiPKCS() {
    // The library is released at the end of the run only; finalising first lets it drop its
    // state before its code is unmapped.
    if (FFunctionList != nullptr) {
        FFunctionList->C_Finalize(nullptr);
    }
}

std::string TnkiPKCS::LinuxLibraryName(const std::string& WindowsName) {
    std::string base = WindowsName;
    if (base.size() > 4 && SameText(base.substr(base.size() - 4), ".dll")) {
        base.resize(base.size() - 4);
    }
    return base.empty() ? std::string() : "lib" + base + ".so";
}

std::string TnkiPKCS::PlatformLibraryName() const {
    return LinuxLibraryName(LibraryName());
}

void TnkiPKCS::LoadVendorLibrary() {
    const std::string name = PlatformLibraryName();
    TPKCSLoadReport& report = FLoadReport;
    TDynamicLibrary library = LoadTokenLibrary(name, true, report.Location);
    if (!library.Loaded()) {
        return;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(library.Symbol("C_GetFunctionList"));
    report.HasGetFunctionList = getList != nullptr;
    if (getList == nullptr) {
        return;
    }
    CK_FUNCTION_LIST* list = nullptr;
    report.GetFunctionListResult = getList(&list);
    if (report.GetFunctionListResult != CKR_OK || list == nullptr) {
        return;
    }
    // No locking callbacks: every call comes from one thread.
    report.InitializeCalled = true;
    report.InitializeResult = list->C_Initialize(nullptr);
    if (report.InitializeResult != CKR_OK) {
        return;
    }
    FLibrary = std::move(library);
    FGetFunctionList = getList;
    FFunctionList = list;
}

}  // namespace brelo
