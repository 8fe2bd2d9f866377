#pragma once
// Limits of an event-log line.

#include <cstddef>

// Longest event-line fields in bytes, escapes counted: longer ones are cut and end in "[...]".
constexpr std::size_t log_EVENT_FIELD_MAX = 200; // tag, qualifier, category, object
constexpr std::size_t log_EVENT_TEXT_MAX = 3072;
