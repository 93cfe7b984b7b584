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
