// A broken expectation of the fuzzer: said on stderr, then the process aborts so that the
// fuzzer keeps the input that led here.
#pragma once

[[noreturn]] void Violation(const char *format, ...) __attribute__((format(printf, 1, 2)));
