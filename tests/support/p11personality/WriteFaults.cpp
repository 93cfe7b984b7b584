#include "WriteFaults.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PersonalityConfig.h"

namespace brelo::p11personality {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::atomic<bool> pulled{false};

const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i)
        if (tmpl[i].type == type)
            return &tmpl[i];
    return nullptr;
}

bool IsDataObject(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
    return target->C_GetAttributeValue(session, object, &attr, 1) == CKR_OK && cls == CKO_DATA;
}

}  // namespace

std::optional<CK_RV> ValueNotKept(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    if (Env("BRELO_P11_VALUE_NOT_KEPT").empty() || Find(tmpl, count, CKA_VALUE) == nullptr ||
        !IsDataObject(target, session, object))
        return std::nullopt;
    return CKR_OK;
}

std::optional<CK_RV> CutPending(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const std::string cutSetting = Env("BRELO_P11_CUT_PENDING");
    const std::string tearSetting = Env("BRELO_P11_TEAR_PENDING");
    const std::string& setting = cutSetting.empty() ? tearSetting : cutSetting;
    const CK_ATTRIBUTE* label = Find(tmpl, count, CKA_LABEL);
    const CK_ATTRIBUTE* value = Find(tmpl, count, CKA_VALUE);
    static const std::string pending = "BreloKeys.new";
    // The pending label, with whatever the writer adds after it.
    if (setting.empty() || label == nullptr || value == nullptr ||
        std::string(static_cast<const char*>(label->pValue), label->ulValueLen)
                .compare(0, pending.size(), pending) != 0)
        return std::nullopt;
    const std::optional<unsigned long> keep = ParseNumber(setting);
    if (!keep)
        return CKR_GENERAL_ERROR;
    std::vector<CK_ATTRIBUTE> cut(tmpl, tmpl + count);
    std::vector<unsigned char> torn;
    for (CK_ATTRIBUTE& attr : cut) {
        if (attr.type != CKA_VALUE)
            continue;
        if (cutSetting.empty()) {
            // Made at full size, filled only so far: the rest stays zero.
            const auto* bytes = static_cast<const unsigned char*>(attr.pValue);
            torn.assign(attr.ulValueLen, 0);
            std::copy(bytes, bytes + std::min<CK_ULONG>(attr.ulValueLen, *keep), torn.begin());
            attr.pValue = torn.data();
        } else {
            attr.ulValueLen = std::min<CK_ULONG>(attr.ulValueLen, *keep);
        }
    }
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    target->C_CreateObject(session, cut.data(), cut.size(), &made);
    pulled = true;
    return CKR_DEVICE_REMOVED;
}

std::optional<CK_RV> GrowValue(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
    const std::string setting = Env("BRELO_P11_VALUE_GROWS");
    const CK_ATTRIBUTE* cls = Find(tmpl, count, CKA_CLASS);
    const CK_ATTRIBUTE* value = Find(tmpl, count, CKA_VALUE);
    if (setting.empty() || cls == nullptr || cls->ulValueLen != sizeof(CK_OBJECT_CLASS) ||
        *static_cast<const CK_OBJECT_CLASS*>(cls->pValue) != CKO_DATA || value == nullptr)
        return std::nullopt;
    const std::optional<unsigned long> extra = ParseNumber(setting);
    if (!extra)
        return CKR_GENERAL_ERROR;
    std::vector<unsigned char> grown(
        static_cast<const unsigned char*>(value->pValue),
        static_cast<const unsigned char*>(value->pValue) + value->ulValueLen);
    grown.resize(grown.size() + *extra, 0);
    std::vector<CK_ATTRIBUTE> changed(tmpl, tmpl + count);
    for (CK_ATTRIBUTE& attr : changed)
        if (attr.type == CKA_VALUE)
            attr = {CKA_VALUE, grown.data(), static_cast<CK_ULONG>(grown.size())};
    return target->C_CreateObject(session, changed.data(), changed.size(), object);
}

bool PulledOut() {
    // Unsetting the variable plugs the token back in.
    if (Env("BRELO_P11_CUT_PENDING").empty() && Env("BRELO_P11_TEAR_PENDING").empty())
        pulled = false;
    return pulled;
}

void DropPinFlags(CK_TOKEN_INFO* info) {
    if (!Env("BRELO_P11_NO_PIN_FLAGS").empty())
        info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
}

CK_RV LieAboutSize(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const std::string setting = Env("BRELO_P11_VALUE_SIZE");
    if (setting.empty())
        return CKR_OK;
    const std::optional<unsigned long> size = ParseNumber(setting);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; size && tmpl != nullptr && i < count; ++i) {
        if (tmpl[i].type != CKA_VALUE)
            continue;
        if (tmpl[i].pValue == nullptr) {
            tmpl[i].ulValueLen = *size;
        } else if (tmpl[i].ulValueLen < *size) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        }
    }
    return rv;
}

void OrderFound(CK_OBJECT_HANDLE_PTR objects, CK_ULONG count) {
    const std::string order = Env("BRELO_P11_FIND_ORDER");
    if (objects == nullptr || order.empty())
        return;
    if (order == "descending")
        std::sort(objects, objects + count, std::greater<>());
    else
        std::sort(objects, objects + count);
}

}  // namespace brelo::p11personality
