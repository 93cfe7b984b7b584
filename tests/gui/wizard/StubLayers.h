#pragma once
// Stand-ins for the crypto manager and the token list, for driving the window alone.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CryptoErrors.h"
#include "transfer/KeyTransferPorts.h"

namespace brelo::test {

/// Holds a worker-thread call until the test lets it go, so that a test can act while a step
/// is surely running.
class TGate {
public:
    void Close() {
        std::lock_guard<std::mutex> guard(FLock);
        FOpen = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FOpen = true;
        }
        FWake.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(FLock);
        FWake.wait(lock, [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FOpen = true;
};

/// Accepts every key, or refuses the password when asked to.
struct TStubKeys : TKeyCheck {
    bool RefusePassword = false;
    TGate Gate;
    void AttachGost(bool) override {}
    void BeginUse() override {}
    void EndUse() override {}
    void ReleaseKeys() override {}
    void SetKeyInfo(const std::string&, const SecureString&, const std::string&) override {}
    void CheckUserKeys() override {
        Gate.Pass();
        if (RefusePassword)
            throw EZTCryptoError("WrongPassw", 39);
    }
    void CheckKeyPairs() override {}
};

/// Lists the tokens it is given; the window lists them on its worker thread while a test
/// plugs and pulls them on its own.
struct TStubTokens : TDeviceSource {
    explicit TStubTokens(std::vector<TDeviceEntry> entries) : Entries(std::move(entries)) {}
    /// Each entry names its token as the real list would (label and serial number).
    std::vector<TDeviceEntry> Enumerate() override {
        Gate.Pass();
        std::lock_guard<std::mutex> guard(Lock);
        std::vector<TDeviceEntry> listed = Entries;
        for (TDeviceEntry& entry : listed) {
            entry.Token.Kind = 3;
            entry.Token.Label = entry.Name;
            entry.Token.Serial = entry.UID;
        }
        return listed;
    }
    ByteString UserCertOnToken(const TTokenIdentity&, const std::string&,
                               const SecureString&) override {
        CertGate.Pass();
        std::lock_guard<std::mutex> guard(Lock);
        ++CertReads;
        if (PinsRefused)
            throw EPinsRefused("CKR_PIN_INCORRECT", *PinsRefused);
        return CertOnToken;
    }
    void Set(std::vector<TDeviceEntry> entries) {
        std::lock_guard<std::mutex> guard(Lock);
        Entries = std::move(entries);
    }
    TGate Gate;
    TGate CertGate;  ///< holds the read of the token before the write
    std::mutex Lock;
    std::optional<int> PinsRefused;  ///< set: the token takes neither PIN, with these tries left
    int CertReads = 0;               ///< reads of the token, each a PIN check on a real one
    std::vector<TDeviceEntry> Entries;
    ByteString CertOnToken;  ///< the customer certificate the tokens hold
};

}  // namespace brelo::test
