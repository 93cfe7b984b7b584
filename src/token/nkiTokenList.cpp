#include "token/nkiTokenList.h"

#include <map>

#include "core/Format.h"
#include "core/Text.h"

namespace brelo {

TnkiTokenList::~TnkiTokenList() {
    Clear();
}

void TnkiTokenList::Init(int Kind, int Filter, const TnkiGetPinEvent& OnGetPin) {
    SetOnGetPin(OnGetPin);
    Refresh(Kind, Filter);
}

void TnkiTokenList::Refresh(int Kind, int Filter) {
    Clear();
    Enumerate(Kind, Filter);
    if (FHasNativeTokens) {
        RemoveDuplicates();
    }
}

void TnkiTokenList::AddToken(const TTokenIdentity& Identity, const TnkiTokenClass& Class) {
    const std::string& name = Identity.Label;
    for (const TItem& item : FItems) {
        if (SameText(item.Name, name)) {
            return;
        }
    }
    Append(Identity, Class);
}

TnkiToken& TnkiTokenList::Append(const TTokenIdentity& Identity, const TnkiTokenClass& Class) {
    const std::string& name = Identity.Label;
    std::unique_ptr<TnkiToken> token = Class.Create(name, FOnGetPin, Identity.Serial);
    TTokenIdentity identity = Identity;
    identity.Kind = token->Kind();
    identity.Serial = token->UID();
    token->SetIdentity(identity);
    FHasNativeTokens = FHasNativeTokens || token->Kind() < 2;
    FItems.push_back(TItem{name, std::move(token)});
    return *FItems.back().Token;
}

TnkiAddTokenProc TnkiTokenList::AddProc() {
    return [this](const TTokenIdentity& Identity, const TnkiTokenClass& Class) {
        AddToken(Identity, Class);
    };
}

TnkiToken& TnkiTokenList::Items(int Index) const {
    if (Index < 0 || Index >= Count()) {
        throw EListError(Format("Неверный индекс устройства: %d", {Index}));
    }
    return *FItems[static_cast<std::size_t>(Index)].Token;
}

void TnkiTokenList::Delete(int Index) {
    Assert(Index >= 0, "negative device index");
    Items(Index);
    FItems.erase(FItems.begin() + Index);
}

void TnkiTokenList::Clear() {
    while (!FItems.empty()) {
        FItems.erase(FItems.begin());
    }
    FHasNativeTokens = false;
}

void TnkiTokenList::SetOnGetPin(const TnkiGetPinEvent& OnGetPin) {
    FOnGetPin = OnGetPin;
    for (TItem& item : FItems) {
        item.Token->FOnGetPin = OnGetPin;
    }
}

void TnkiTokenList::RemoveDuplicates() {
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        TnkiToken& token = *FItems[i].Token;
        std::string key;
        for (char c : token.UID()) {
            if (c != '-') {
                key += c;
            }
        }
        // PKCS#11 serial numbers come blank-padded; native identifiers do not.
        key = UpperCase(Trim(key));
        auto [at, isNew] = first.emplace(key, i);
        token.FDeleteMark = 0;
        if (isNew) {
            continue;
        }
        TnkiToken& recorded = *FItems[at->second].Token;
        if (token.Kind() < 2) {
            token.FDeleteMark = TnkiToken::DeleteMark;
        } else if (recorded.Kind() < 2) {
            recorded.FDeleteMark = TnkiToken::DeleteMark;
        }
    }
    std::erase_if(
        FItems, [](const TItem& item) { return item.Token->FDeleteMark == TnkiToken::DeleteMark; });
}

}  // namespace brelo