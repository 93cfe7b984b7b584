#pragma once
// What the customer reads when a step fails: the one place where the controller (and
// brelo-keytool) turn an exception into a sentence, by its class and code, never by its text.

#include <exception>
#include <string>

namespace brelo {

/// True when Failure is a programming error: EAssertionFailed, or anything that is not a
/// std::exception. It failed inside the program, not on the token.
bool IsInternalError(const std::exception_ptr& Failure);

/// The sentence for a step's failure Failure: a programming error as InternalErrorText, its
/// detail on standard error and in the journal of failures (which the sentence names); a
/// token failure (ExceptionNki) as its sentence, the PIN refusal's naming Login; anything else
/// as Prefix followed by its message.
std::string FailureText(const std::exception_ptr& Failure, const std::string& Prefix,
                        const std::string& Login);

/// For the journal beside the sentence: a token failure's return-code name (the code in
/// hexadecimal when the table names none); empty for any other failure.
std::string FailureCodeName(const std::exception_ptr& Failure);

}  // namespace brelo
