#pragma once

#include <cerrno>

// Retries a system call that a signal interrupted: `call` answers -1 with errno EINTR then.
template <typename Call>
auto retried(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}
