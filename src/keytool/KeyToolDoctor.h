#pragma once
// brelo-keytool doctor [--json]: why a token is (or is not) on the wizard's device page.
// For every token library (the native one and the eight PKCS#11 ones): the file looked for,
// where it was found and by which way, whether it loaded and started; every slot and token
// with its flags and memory, and whether the wizard lists the token or why not; the GOST
// provider and OpenSSL with their versions. No session is logged in and no PIN is read.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keytool/KeyTool.h"

namespace brelo {

/// Who asks: the user and groups whose access to the USB devices the report judges.
struct TDoctorUser {
    uid_t Uid = 0;
    std::vector<gid_t> Groups;
    static TDoctorUser Current();
};

/// The machine around the tokens, read under Root ("/" for this machine): the date (ISO 8601,
/// UTC), the distribution (os-release), whether pcscd runs and its socket answers, the user
/// and groups, and the USB smart-card readers and tokens with their device nodes and whether
/// User may open them.
nlohmann::ordered_json CollectSystemReport(const std::string& Root, std::time_t Now,
                                           const TDoctorUser& User);

/// The size of the block a transfer would write from the key folder Keys for Login (an empty
/// Login: the folder's one login, when it holds one); 0 when it cannot be told.
std::size_t TransferBlockSize(const std::string& Keys, const std::string& Login);
/// The block's usual size, for a report made without a key folder.
inline constexpr std::size_t UsualTransferBlockSize = 5 * 1024;

/// What the report is asked about besides the machine.
struct TDoctorRequest {
    bool Json = false;
    std::string Keys, Login;  ///< the key folder whose block is measured; may be empty
};

/// The whole report as one document with stable keys (what --json prints).
nlohmann::ordered_json CollectDoctorReport(const TDoctorRequest& Request = {});

/// The document as --json prints it: every text a token, a library or the system gave is
/// escaped as in the text report (control characters, C1 controls, bidirectional controls and
/// bytes that are not UTF-8 as \xNN and \uNNNN text), so two different texts stay different.
std::string DoctorReportJson(const nlohmann::ordered_json& Report);

/// The system part of the text report.
std::string SystemReportText(const nlohmann::ordered_json& Report);

/// The report in Russian, for support staff reading it over the phone.
std::string DoctorReportText(const nlohmann::ordered_json& Report);

/// The command: Args after "doctor" ("--json", "--keys DIR", "--login LOGIN"). Exit status
/// 0, or 2 on wrong usage.
int RunKeyToolDoctor(const std::vector<std::string>& Args, TKeyToolIo& Io);

}  // namespace brelo
