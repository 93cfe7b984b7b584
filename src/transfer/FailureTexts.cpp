#include "transfer/FailureTexts.h"

#include <cstdio>
#include <iostream>

#include "core/Exceptions.h"
#include "token/nkiTokenErrors.h"
#include "transfer/ErrorLog.h"
#include "transfer/KeyTransferTexts.h"

namespace brelo {

namespace {

std::string InternalError(const std::string& Detail) {
    std::cerr << "BreloKeyTransfer: " << Detail << std::endl;
    return InternalErrorText(LogError("внутренняя ошибка", Detail) ? ErrorLogPath() : "");
}

}  // namespace

bool IsInternalError(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const EAssertionFailed&) {
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return true;
    }
}

std::string FailureText(const std::exception_ptr& Failure, const std::string& Prefix,
                        const std::string& Login) {
    try {
        std::rethrow_exception(Failure);
    } catch (const EAssertionFailed& e) {
        return InternalError(e.what());
    } catch (const ExceptionNkiBadPin& e) {
        return TokenErrorSentence(e.Code, Login);
    } catch (const ExceptionNki& e) {
        return e.Message();
    } catch (const Exception& e) {
        return Prefix + e.Message();
    } catch (const std::exception& e) {
        return Prefix + e.what();
    } catch (...) {
        return InternalError("an exception of an unknown type");
    }
}

std::string FailureCodeName(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const ExceptionNki& e) {
        const TTokenErrorRow* row = FindTokenError(e.Code);
        if (row != nullptr && !row->Name.empty())
            return std::string(row->Name);
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%lX", e.Code);
        return hex;
    } catch (...) {
        return "";
    }
}

}  // namespace brelo
