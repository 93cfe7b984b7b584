#pragma once
// The tokens found at one moment, of one kind or of all.

#include <memory>
#include <string>
#include <vector>

#include "token/nkiToken.h"

namespace brelo {

/// The tokens found at one moment, kept under their names (case-insensitive look-up); the
/// list owns them.
class TnkiTokenList {
public:
    TnkiTokenList(const TnkiTokenList&) = delete;
    TnkiTokenList& operator=(const TnkiTokenList&) = delete;
    virtual ~TnkiTokenList();

    void Refresh(int Kind, int Filter);
    /// Adds a token of Class under its label unless the list already has that name.
    void AddToken(const TTokenIdentity& Identity, const TnkiTokenClass& Class);
    /// Adds a token of Class under its label, whatever the list has.
    TnkiToken& Append(const TTokenIdentity& Identity, const TnkiTokenClass& Class);
    TnkiToken& Items(int Index) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    void Delete(int Index);
    void Clear();
    void SetOnGetPin(const TnkiGetPinEvent& OnGetPin);
    /// Drops a native token that reports the same identifier as a PKCS#11 one.
    void RemoveDuplicates();
    /// An AddProc bound to this list, for EnumerateDevices.
    TnkiAddTokenProc AddProc();

protected:
    /// Lists start empty; derived constructors call Init so that Enumerate dispatches.
    TnkiTokenList() = default;
    void Init(int Kind, int Filter, const TnkiGetPinEvent& OnGetPin);
    virtual void Enumerate(int Kind, int Filter) {}

    struct TItem {
        std::string Name;
        std::unique_ptr<TnkiToken> Token;
    };
    std::vector<TItem> FItems;
    TnkiGetPinEvent FOnGetPin;
    bool FHasNativeTokens = false;
};

}  // namespace brelo
