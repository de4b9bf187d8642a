// Cooperation with the DESQview multitasker through an interrupt port.
#pragma once

#include <cstdint>
#include <vector>

// Registers in and out of an interrupt call; the stack holds 16-bit words,
// its top at the back.
struct IntRegs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, es = 0;
};
struct IntPort {
    // Issues interrupt number intno with regs; may change regs and stack.
    void (*call)(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) = nullptr;
    void* ctx = nullptr;
};

// The port in use: on Linux it answers detection with BX = 0. Tests replace it.
void dv_set_port(const IntPort& port);

extern uint16_t dv_version;
extern uint32_t dv_api_object;

uint16_t dv_init();   // the version, 0 = absent
void dv_pause();      // one second given away through a timer
int dv_exit();        // always 0
