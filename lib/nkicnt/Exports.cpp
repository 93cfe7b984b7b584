// The library's entry points: each checks its arguments, works on the device under one
// process-wide lock and turns every failure into a result code (nothing escapes).
#include "Credentials.h"
#include "DeviceStore.h"
#include "Messages.h"
#include "Sessions.h"
#include "TestFaults.h"
#include "nkicnt.h"

#include <cstring>
#include <mutex>
#include <new>

// C linkage and default visibility keep these names exported unmangled.
#define NKI_EXPORT extern "C" __attribute__((visibility("default")))

namespace brelo::nkicnt {
namespace {

// Thrown by Require to leave a body with a chosen result code, which Guard returns as it is.
struct Refusal {
    uint32_t code;
};

std::mutex& Lock() {
    // One mutex serves the whole process and is created on first use; a function-local static is
    // initialised only once, even when first calls run concurrently.
    static std::mutex lock;
    return lock;
}

// Runs the entry point Name (counted for the test faults, docs/nkicnt.md).
template <typename F>
uint32_t Guard(const char* name, F&& body) noexcept {
    return Entry(name, [&]() -> uint32_t {
        try {
            // The guard lives inside the try, so the mutex is released before any handler maps the
            // exception; catch (...) keeps the noexcept promise.
            std::lock_guard<std::mutex> guard(Lock());
            return body();
        } catch (const Refusal& r) {
            return r.code;
        } catch (const NoDevice&) {
            return NKI_E_NO_DEVICE;
        } catch (const DeviceError&) {
            return NKI_E_DEVICE;
        } catch (const StorageError&) {
            return NKI_E_STORAGE;
        } catch (const std::bad_alloc&) {
            return NKI_E_HOST_MEMORY;
        } catch (...) {
            return NKI_E_GENERAL;
        }
    });
}

// Callers of the PIN functions read every code from E0 to FF as a refused PIN.
template <typename F>
uint32_t PinGuard(const char* name, F&& body) noexcept {
    const uint32_t rv = Guard(name, std::forward<F>(body));
    // Results from F0 to FF become NKI_E_GENERAL, so they cannot be read as a refused PIN; all
    // other results pass unchanged.
    return rv >= 0xF0 && rv <= 0xFF ? uint32_t{NKI_E_GENERAL} : rv;
}

// A failed check gives NKI_E_ARGUMENTS unless another code is named.
void Require(bool condition, uint32_t code = NKI_E_ARGUMENTS) {
    if (!condition)
        throw Refusal{code};
}

Session& Need(nkiHandle handle) {
    Session* s = FindSession(handle);
    Require(s != nullptr, NKI_E_BAD_HANDLE);
    return *s;
}

std::string_view Text(const char* text, uint32_t length) {
    // A null pointer gives an empty view whatever the length, and ValidCredential rejects that as
    // a wrong form.
    return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// Runs Change on the session's device and stores the result when Change says so.
uint32_t Change(Session& s, const std::function<uint32_t(Device&, bool& store)>& change) {
    // UpdateDevice calls the change once after reading, so rv holds its code whenever no exception
    // escapes; store false skips the check and the write.
    uint32_t rv = NKI_E_GENERAL;
    UpdateDevice(s.device, [&](Device& d) {
        bool store = false;
        rv = change(d, store);
        return store;
    });
    return rv;
}

// Every check that compared a credential is stored, right or wrong: were only wrong ones
// stored, a device that cannot be written would answer right guesses alone.
bool Compared(uint32_t rv) {
    // A wrong form or a locked counter compares nothing, so no state is stored for either.
    return rv != NKI_E_PIN_FORM && rv != NKI_E_PIN_LOCKED;
}

// The session counts as checked only once the check's outcome is stored: a check that cannot
// be stored is no check, and ends an earlier one as a wrong PIN would.
uint32_t ChangeUserPin(Session& s, std::string_view oldPin, std::string_view newPin) {
    // Checked first, so a bad new PIN spends no try.
    if (!ValidCredential(newPin))
        return NKI_E_PIN_FORM;
    const bool wasChecked = s.pinChecked;
    // Cleared before Change, so that a throw, such as a failed write, leaves the session
    // unchecked.
    s.pinChecked = false;
    const uint32_t rv = Change(s, [&](Device& d, bool& store) {
        const uint32_t verdict = VerifyPin(d, oldPin);
        if (verdict == NKI_OK)
            d.pin = Secret(newPin);
        store = Compared(verdict);
        return verdict;
    });
    // An earlier check survives only a call that compared nothing (a wrong form or a locked PIN);
    // a wrong old PIN clears it.
    s.pinChecked = rv == NKI_OK || (wasChecked && !Compared(rv));
    return rv;
}

uint32_t ChangeWithPuk(Session& s, std::string_view puk, std::string_view next, uint32_t mode) {
    return Change(s, [&](Device& d, bool& store) {
        // A bad new value returns with store still false, so nothing is written and no try is
        // spent.
        if (!ValidCredential(next))
            return uint32_t{NKI_E_PIN_FORM};
        const uint32_t rv = VerifyPuk(d, puk);
        if (rv == NKI_OK && mode == NKI_CHANGE_PUK)
            d.puk = Secret(next);
        // Unblocking also refills the PIN tries, which VerifyPuk leaves untouched.
        if (rv == NKI_OK && mode == NKI_UNBLOCK_PIN) {
            d.pin = Secret(next);
            d.pinTries.left = d.pinTries.max;
        }
        store = Compared(rv);
        return rv;
    });
}

const Secret& FileOf(const Device& d, uint32_t fileNo, uint32_t offset, uint32_t count) {
    Require(fileNo >= 1 && fileNo <= kFileCount && d.files[fileNo - 1].has_value());
    const Secret& file = *d.files[fileNo - 1];
    // Written as count <= size - offset, after offset <= size, so nothing wraps: size 10 with
    // offset 4 allows a count of up to 6.
    Require(offset <= file.bytes().size() && count <= file.bytes().size() - offset);
    return file;
}

uint32_t Unsupported() {
    return NKI_E_NOT_SUPPORTED;
}

}  // namespace
}  // namespace brelo::nkicnt

using namespace brelo::nkicnt;

NKI_EXPORT uint32_t nkiEnumDevices(uint32_t index, uint32_t mode, char* buffer) {
    // Emptied before Guard, so the buffer holds an empty name even when the call fails.
    if (buffer != nullptr)
        buffer[0] = '\0';  // an empty name ends a listing
    return Guard("nkiEnumDevices", [&] {
        Require(buffer != nullptr);
        buffer[0] = '\0';
        Require(index >= 1 && mode == 1);
        const auto names = ListDevices();
        // Names count from 1; an index past the end leaves the buffer empty and still returns
        // NKI_OK.
        if (index <= names.size())
            CopyText(names[index - 1], buffer, NKI_DEVICE_NAME_BUFFER);
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiOpenSessionEx(nkiHandle* handle, const char* deviceName, uint32_t flags) {
    return Guard("nkiOpenSessionEx", [&] {
        Require(handle != nullptr && deviceName != nullptr && flags == 0);
        const std::string name = deviceName;
        LoadDevice(name);  // a missing or damaged device cannot be opened
        *handle = OpenSession(name);
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiCloseSessionEx(nkiHandle* handle) {
    return Guard("nkiCloseSessionEx", [&] {
        Require(handle != nullptr);
        // The caller's handle is zeroed only after the session has closed.
        Require(CloseSession(*handle), NKI_E_BAD_HANDLE);
        *handle = 0;
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiGetUID(nkiHandle handle, uint64_t* uid) {
    return Guard("nkiGetUID", [&] {
        Session& s = Need(handle);
        Require(uid != nullptr);
        *uid = LoadDevice(s.device).uid;
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiCheckPINEx(nkiHandle handle, const char* pin, uint32_t pinLength) {
    return PinGuard("nkiCheckPINEx", [&] {
        Session& s = Need(handle);
        Require(pin != nullptr, NKI_E_GENERAL);
        // Cleared first, as in ChangeUserPin, so any failure leaves the session unchecked.
        s.pinChecked = false;
        const uint32_t rv = Change(s, [&](Device& d, bool& store) {
            const uint32_t verdict = VerifyPin(d, Text(pin, pinLength));
            store = Compared(verdict);
            return verdict;
        });
        s.pinChecked = rv == NKI_OK;  // stored: Change throws when it cannot store
        return rv;
    });
}

NKI_EXPORT uint32_t nkiChangePINEx(nkiHandle handle, const char* oldPin, uint32_t oldLength,
                                   const char* newPin, uint32_t newLength, uint32_t mode) {
    return PinGuard("nkiChangePINEx", [&] {
        Session& s = Need(handle);
        // A mode above NKI_UNBLOCK_PIN is refused; every mode other than NKI_CHANGE_PIN goes to
        // ChangeWithPuk.
        Require(oldPin != nullptr && newPin != nullptr && mode <= NKI_UNBLOCK_PIN, NKI_E_GENERAL);
        const auto oldText = Text(oldPin, oldLength), newText = Text(newPin, newLength);
        if (mode == NKI_CHANGE_PIN)
            return ChangeUserPin(s, oldText, newText);
        return ChangeWithPuk(s, oldText, newText, mode);
    });
}

NKI_EXPORT uint32_t nkiGetFileSizeEx(nkiHandle handle, uint32_t fileNo, int32_t* size) {
    return Guard("nkiGetFileSizeEx", [&] {
        Session& s = Need(handle);
        // The file number is checked here because FileOf is not used; a missing file reports -1,
        // as it does in the text form.
        Require(size != nullptr && fileNo >= 1 && fileNo <= kFileCount);
        const Device d = LoadDevice(s.device);
        const auto& file = d.files[fileNo - 1];
        *size = file ? static_cast<int32_t>(file->bytes().size()) : -1;
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiReadFileEx(nkiHandle handle, uint32_t fileNo, void* buffer, uint32_t offset,
                                  uint32_t count) {
    return Guard("nkiReadFileEx", [&] {
        Session& s = Need(handle);
        // Reading and writing files both need a PIN checked in this session.
        Require(s.pinChecked, NKI_E_ACCESS_DENIED);
        // A null buffer is accepted only with a count of 0, for which no bytes are copied.
        Require(buffer != nullptr || count == 0);
        // Each call loads a fresh copy of the device, and its Secrets are wiped when the copy
        // goes.
        const Device d = LoadDevice(s.device);
        const Secret& file = FileOf(d, fileNo, offset, count);
        if (count > 0)
            std::memcpy(buffer, file.bytes().data() + offset, count);
        return uint32_t{NKI_OK};
    });
}

NKI_EXPORT uint32_t nkiWriteFileEx(nkiHandle handle, uint32_t fileNo, const void* buffer,
                                   uint32_t offset, uint32_t count) {
    return Guard("nkiWriteFileEx", [&] {
        Session& s = Need(handle);
        Require(s.pinChecked, NKI_E_ACCESS_DENIED);
        Require(buffer != nullptr || count == 0);
        return Change(s, [&](Device& d, bool& store) {
            // FileOf checks the range; replace swaps count bytes for count bytes, so a file never
            // changes size.
            FileOf(d, fileNo, offset, count);
            if (count > 0)
                d.files[fileNo - 1]->bytes().replace(offset, count,
                                                     static_cast<const char*>(buffer), count);
            // Stored even for a count of 0, which rewrites the data file with the same content.
            store = true;
            return uint32_t{NKI_OK};
        });
    });
}

NKI_EXPORT uint32_t nkiReInitializeEx(nkiHandle handle, const char* userPin, uint32_t pinType,
                                      const char* puk, uint32_t pukType, const char* label) {
    return Guard("nkiReInitializeEx", [&] {
        Session& s = Need(handle);
        Require(userPin != nullptr && puk != nullptr && label != nullptr);
        Require(pinType == NKI_CREDENTIAL_TEXT && pukType == NKI_CREDENTIAL_TEXT);
        // Built from NUL-terminated strings, so a zero byte can never be part of the new PIN or
        // PUK.
        const std::string_view pin(userPin), newPuk(puk);
        Require(ValidCredential(pin) && ValidCredential(newPuk), NKI_E_PIN_FORM);
        // Cleared for good: the reinitialised device needs a fresh PIN check in this session.
        s.pinChecked = false;
        return Change(s, [&](Device& d, bool& store) {
            d.pin = Secret(pin);
            d.puk = Secret(newPuk);
            d.pinTries.left = d.pinTries.max;
            d.pukTries.left = d.pukTries.max;
            // Present files keep their sizes with every byte set to zero; missing files stay
            // missing.
            for (auto& file : d.files) {
                if (file)
                    file->bytes().assign(file->bytes().size(), '\0');
            }
            store = true;
            return uint32_t{NKI_OK};
        });
    });
}

NKI_EXPORT uint32_t nkiErrorMsgLang(uint32_t code, uint32_t language, char* buffer) {
    // Emptied before Guard, so even a refused call leaves an empty message.
    if (buffer != nullptr)
        buffer[0] = '\0';
    return Guard("nkiErrorMsgLang", [&] {
        Require(buffer != nullptr);
        CopyText(ErrorMessage(code, language), buffer, NKI_MESSAGE_BUFFER);
        return uint32_t{NKI_OK};
    });
}

// Entry points this system never calls.
NKI_EXPORT uint32_t nkiGetVersion(uint32_t*) {
    // These pass Entry a body that returns NKI_E_NOT_SUPPORTED, without Guard or its lock.
    return Entry("nkiGetVersion", Unsupported);
}
NKI_EXPORT uint32_t nkiSetMode(uint32_t) {
    return Entry("nkiSetMode", Unsupported);
}
NKI_EXPORT uint32_t nkiCreateContext(void**) {
    return Entry("nkiCreateContext", Unsupported);
}
NKI_EXPORT uint32_t nkiDestroyContext(void*) {
    return Entry("nkiDestroyContext", Unsupported);
}
NKI_EXPORT uint32_t nkiOpenSession(void*, const char*, nkiHandle*) {
    return Entry("nkiOpenSession", Unsupported);
}
NKI_EXPORT uint32_t nkiCloseSession(void*, nkiHandle) {
    return Entry("nkiCloseSession", Unsupported);
}
NKI_EXPORT uint32_t nkiCheckPIN(nkiHandle, const char*) {
    return Entry("nkiCheckPIN", Unsupported);
}
NKI_EXPORT uint32_t nkiChangePIN(nkiHandle, const char*, const char*) {
    return Entry("nkiChangePIN", Unsupported);
}
NKI_EXPORT uint32_t nkiNotifyPasswordChanged(nkiHandle) {
    return Entry("nkiNotifyPasswordChanged", Unsupported);
}
NKI_EXPORT uint32_t nkiForgetPIN(nkiHandle) {
    return Entry("nkiForgetPIN", Unsupported);
}
NKI_EXPORT uint32_t nkiGetFileSize(nkiHandle, uint32_t, int32_t*) {
    return Entry("nkiGetFileSize", Unsupported);
}
NKI_EXPORT uint32_t nkiReadFile(nkiHandle, uint32_t, void*, uint32_t) {
    return Entry("nkiReadFile", Unsupported);
}
NKI_EXPORT uint32_t nkiWriteFile(nkiHandle, uint32_t, const void*, uint32_t) {
    return Entry("nkiWriteFile", Unsupported);
}
NKI_EXPORT uint32_t nkiReInitialize(nkiHandle, const char*, const char*) {
    return Entry("nkiReInitialize", Unsupported);
}
NKI_EXPORT uint32_t nkiIoControl(nkiHandle, uint32_t, void*, uint32_t, void*, uint32_t*) {
    return Entry("nkiIoControl", Unsupported);
}
NKI_EXPORT uint32_t nkiGetFileIndex(nkiHandle, const char*, uint32_t*) {
    return Entry("nkiGetFileIndex", Unsupported);
}
