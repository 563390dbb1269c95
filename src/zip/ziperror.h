#pragma once

// A failure that ends the run: the exit code (the meaning Info-ZIP's zip gives it) and the
// text written after "zip error: " on standard error.

#include <stdexcept>
#include <string>

namespace ZipExit {
constexpr int Ok = 0;
constexpr int NothingToDo = 12;
constexpr int CannotWrite = 15;
constexpr int BadOption = 16;
constexpr int CannotRead = 18;
} // namespace ZipExit

class ZipError : public std::runtime_error
{
public:
    ZipError(int exitCode, const std::string &message)
        : std::runtime_error(message), m_exitCode(exitCode)
    {
    }
    int exitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// "<path>: <the system's reason for errno>".
std::string systemReason(const std::string &path, int errorNumber);
