#pragma once

// Every fuzz target defines this function: one input of outside bytes, read the way the program
// reads it. It must never crash, hang or leak, whatever the bytes; refusing them is fine.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
