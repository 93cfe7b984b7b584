#pragma once
// brelo-keytool doctor [--json]: why a token is (or is not) on the wizard's device page.
// For every token library (the native one and the eight PKCS#11 ones): the file looked for,
// where it was found and by which way, whether it loaded and started; every slot and token
// with its flags and memory, and whether the wizard lists the token or why not; the GOST
// provider and OpenSSL with their versions. No session is logged in and no PIN is read.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keytool/KeyTool.h"

namespace brelo {

/// The whole report as one document with stable keys (what --json prints).
nlohmann::ordered_json CollectDoctorReport();

/// The report in Russian, for support staff reading it over the phone.
std::string DoctorReportText(const nlohmann::ordered_json& Report);

/// The command: Args after "doctor" ("--json" or nothing). Exit status 0, or 2 on wrong usage.
int RunKeyToolDoctor(const std::vector<std::string>& Args, TKeyToolIo& Io);

}  // namespace brelo
