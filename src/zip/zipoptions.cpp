/*
 * Turns the argument list into a ZipOptions in one pass: options set fields as they are met,
 * everything else is collected as a name, and after the loop the first name becomes the archive
 * and the rest the inputs. Options and names may therefore be mixed in any order until "--".
 * Number parsers return nullopt for bad text and leave the message to the caller, which knows the
 * option; a failure ends in a ZipError, so no half-filled options are returned.
 */
#include "zipoptions.h"

#include "ziperror.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

[[noreturn]] void badOption(const std::string &what)
{
    throw ZipError(ZipExit::BadOption, "Invalid command arguments (" + what + ")");
}

// Empty text is refused, so a missing number is never read as 0.
bool allDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A decimal number without sign; nullopt when the text is anything else or too large.
std::optional<std::uint64_t> decimal(const std::string &text)
{
    if (!allDigits(text))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const unsigned digit = unsigned(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a digit 5 still fits (it gives the 64-bit maximum), while a 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Info-ZIP's sizes: a number with an optional k, m, g or t (powers of 1024).
std::optional<std::uint64_t> sizeValue(std::string text)
{
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k': case 'K': unit = 1ull << 10; break;
        case 'm': case 'M': unit = 1ull << 20; break;
        case 'g': case 'G': unit = 1ull << 30; break;
        case 't': case 'T': unit = 1ull << 40; break;
        default: break;
        }
        // A lone "k" leaves empty text here, which decimal() refuses.
        if (unit != 1)
            text.pop_back();
    }
    const auto number = decimal(text);
    // Zero is refused because the dot size is later used as a divisor. Dividing the maximum by the
    // unit keeps the product below from overflowing: 16777215t passes, 16777216t does not.
    if (!number || *number == 0 || *number > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;
    return *number * unit;
}

std::vector<std::string> splitSuffixes(const std::string &list)
{
    std::vector<std::string> suffixes;
    std::string::size_type start = 0;
    // After a trailing ":" start equals the size, which substr() still accepts; the empty part is
    // dropped. ".a::.b:" gives ".a" and ".b".
    while (start <= list.size()) {
        const auto end = list.find(':', start);
        const std::string part = list.substr(start, end == std::string::npos ? std::string::npos
                                                                             : end - start);
        if (!part.empty())
            suffixes.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return suffixes;
}

} // namespace

ZipOptions parseZipOptions(const std::vector<std::string> &arguments, const char *sourceDateEpoch)
{
    ZipOptions options;
    if (sourceDateEpoch) {
        const auto value = decimal(sourceDateEpoch);
        // The upper limit keeps the conversion to a signed 64-bit value from changing the number.
        // A variable that is set but empty is an error, unlike an unset one.
        if (!value || *value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw ZipError(ZipExit::BadOption,
                           std::string("SOURCE_DATE_EPOCH is not a non-negative integer: \"")
                               + sourceDateEpoch + "\"");
        options.sourceDateEpoch = std::int64_t(*value);
    }

    std::vector<std::string> names;
    bool onlyNames = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Consumes the next argument by advancing i, even if it starts with "-". Afterwards
        // arguments[i] is the value, which the error messages below rely on, while `argument`
        // still refers to the option.
        auto value = [&](const char *option) -> const std::string & {
            if (i + 1 >= arguments.size())
                badOption(std::string("option ") + option + " needs a value");
            return arguments[++i];
        };
        // A lone "-" is too short to be an option and lands here, so it is refused even after
        // "--".
        if (onlyNames || argument.size() < 2 || argument[0] != '-') {
            if (argument == "-")
                badOption("reading names or data from standard input is not supported");
            names.push_back(argument);
        } else if (argument == "--") {
            onlyNames = true;
        } else if (argument == "--threads") {
            const auto threads = decimal(value("--threads"));
            if (!threads || *threads == 0 || *threads > 1024)
                badOption("--threads needs a whole number from 1 to 1024, not \"" + arguments[i]
                          + "\"");
            options.threads = unsigned(*threads);
        } else if (argument == "--progress") {
            options.progress = true;
        } else if (argument == "--stream-threshold") {
            const auto size = sizeValue(value("--stream-threshold"));
            if (!size)
                badOption("--stream-threshold needs a size, not \"" + arguments[i] + "\"");
            options.streamThreshold = *size;
        } else if (argument == "-dd") {
            // Whole-argument options such as this one must be matched before the single letters,
            // where "d" is unknown. They cannot be bundled: "-rdd" is refused.
            options.dots = true;
        } else if (argument == "-ds") {
            const auto size = sizeValue(value("-ds"));
            if (!size)
                badOption("-ds needs a size, not \"" + arguments[i] + "\"");
            options.dotSize = *size;
        } else if (argument == "-n") {
            // Repeated -n options add up.
            for (const std::string &suffix : splitSuffixes(value("-n")))
                options.storedSuffixes.push_back(suffix);
        } else if (argument[1] == '-') {
            badOption("unknown option: " + argument);
        } else {
            // Single-letter options, several in one argument as Info-ZIP allows ("-rq9").
            for (std::size_t k = 1; k < argument.size(); ++k) {
                // Later digits replace earlier ones, so "-19" means level 9.
                const char letter = argument[k];
                if (letter == 'r')
                    options.recurse = true;
                else if (letter == 'q')
                    options.quiet = true;
                else if (letter == 'y')
                    options.storeLinks = true;
                else if (letter == 'X')
                    options.noExtras = true;
                else if (letter >= '0' && letter <= '9')
                    options.level = letter - '0';
                else
                    badOption("unknown option: " + argument);
            }
        }
    }
    // Must come before the next check, whose message uses names.front().
    if (names.empty())
        badOption("no archive given");
    if (names.size() < 2)
        badOption("nothing to add to " + names.front());
    options.archive = names.front();
    options.inputs.assign(names.begin() + 1, names.end());
    // As Info-ZIP does: an archive name without a dot in its last part gets ".zip".
    const auto slash = options.archive.rfind('/');
    // Only the last part counts: "out.d/app" becomes "out.d/app.zip", while "out/app.epy" stays as
    // it is.
    const std::string base = slash == std::string::npos ? options.archive
                                                        : options.archive.substr(slash + 1);
    if (base.find('.') == std::string::npos)
        options.archive += ".zip";
    return options;
}

std::string systemReason(const std::string &path, int errorNumber)
{
    return path + ": " + std::strerror(errorNumber);
}
