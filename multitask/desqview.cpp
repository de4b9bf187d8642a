// DESQview cooperation: the calls the program makes to DESQview, in their
// order, through the interrupt port. DESQview's answers are not tested, except
// the version, the handles and the interface level's AX.
#include "multitask/desqview.h"

namespace {

constexpr int INT_DOS = 0x21;
constexpr int INT_DV = 0x15;

constexpr uint16_t DETECT_AX = 0x2B01;
constexpr uint16_t DETECT_CX = 0x4445;   // "DE"
constexpr uint16_t DETECT_DX = 0x5351;   // "SQ"

constexpr uint16_t TASK_CALL_AX = 0x1112;
constexpr uint16_t LEVEL_AX = 0x110B;
constexpr uint16_t LEVEL_BX = 0x0200;
constexpr uint16_t MESSAGE_AX = 0x1200;  // AH = 0x12: an object message

// BX of the object messages: message number (high) and selector or kind (low).
constexpr uint16_t MSG_OWN_WINDOW = 0x0001;
constexpr uint16_t MSG_WRITE_OWN = 0x0501;
constexpr uint16_t MSG_NEW_API = 0x0109;
constexpr uint16_t MSG_FREE = 0x0200;
constexpr uint16_t MSG_NEW_TIMER = 0x010B;
constexpr uint16_t MSG_SET_TIMER = 0x0A00;
constexpr uint16_t MSG_WAIT_TIMER = 0x0400;

constexpr uint16_t VERSION_2_00 = 0x0200;
constexpr uint16_t VERSION_2_01 = 0x0201;

constexpr uint32_t TIMER_HUNDREDTHS = 100;

// Window streams: escape, kind, two command bytes (16-bit LE count), commands.
constexpr uint8_t START_STREAM[6] = {0x1B, 0x10, 0x02, 0x00, 0xBD, 0xBF};
constexpr uint8_t END_STREAM[6] = {0x1B, 0x10, 0x02, 0x00, 0xBC, 0xBE};


uint16_t pop(std::vector<uint16_t>& stack) {
    if (stack.empty()) return 0;
    uint16_t w = stack.back();
    stack.pop_back();
    return w;
}

// A 32-bit value or handle is left low word on top.
uint32_t pop32(std::vector<uint16_t>& stack) {
    uint32_t low = pop(stack);
    uint32_t high = pop(stack);
    return (high << 16) | low;
}

// Pushed high word first, so that the low word is on top.
void push32(std::vector<uint16_t>& stack, uint32_t v) {
    stack.push_back(static_cast<uint16_t>(v >> 16));
    stack.push_back(static_cast<uint16_t>(v & 0xFFFF));
}

// Without DESQview nothing answers: every register stays as it was.
void issue(Desqview& dv, int intno, IntRegs& regs, std::vector<uint16_t>& stack) {
    if (dv.port.call != nullptr) dv.port.call(dv.port.ctx, intno, regs, stack);
}

// An object message (AH = 0x12, BX = bx) over what the caller has pushed.
void message(Desqview& dv, uint16_t bx, std::vector<uint16_t>& stack) {
    IntRegs regs;
    regs.ax = MESSAGE_AX;
    regs.bx = bx;
    issue(dv, INT_DV, regs, stack);
}

uint32_t new_object(Desqview& dv, uint16_t bx) {
    std::vector<uint16_t> stack;
    message(dv, bx, stack);
    return pop32(stack);
}

void free_object(Desqview& dv, uint32_t handle) {
    std::vector<uint16_t> stack;
    push32(stack, handle);
    message(dv, MSG_FREE, stack);
}

// Asks for the own window's handle and makes the task call with its high word.
void task_call(Desqview& dv, uint8_t bl) {
    std::vector<uint16_t> stack;
    message(dv, MSG_OWN_WINDOW, stack);
    uint32_t window = pop32(stack);
    IntRegs regs;
    regs.ax = TASK_CALL_AX;
    regs.bx = bl;
    regs.es = static_cast<uint16_t>(window >> 16);
    std::vector<uint16_t> none;
    issue(dv, INT_DV, regs, none);
}

void write_own_window(Desqview& dv, const uint8_t (&stream)[6]) {
    std::vector<uint16_t> stack;
    stack.push_back(0);  // far pointer: segment, then offset
    stack.push_back(0);
    push32(stack, sizeof stream);
    IntRegs regs;
    regs.ax = MESSAGE_AX;
    regs.bx = MSG_WRITE_OWN;
    regs.data = stream;
    regs.data_size = sizeof stream;
    issue(dv, INT_DV, regs, stack);
}

}  // namespace

uint16_t dv_init(Desqview& dv) {
    IntRegs regs;
    regs.ax = DETECT_AX;
    regs.bx = 0;
    regs.cx = DETECT_CX;
    regs.dx = DETECT_DX;
    std::vector<uint16_t> none;
    issue(dv, INT_DOS, regs, none);
    uint16_t version = regs.bx;
    // Version 2.00 reports itself with its bytes exchanged.
    if (version == 0x0002) version = VERSION_2_00;
    dv.version = version;
    // Absent (0), or too old for the interface: nothing more is asked.
    if (version < VERSION_2_00) return version;

    if (version >= VERSION_2_01) task_call(dv, 1);

    IntRegs level;
    level.ax = LEVEL_AX;
    level.bx = LEVEL_BX;
    issue(dv, INT_DV, level, none);
    if (level.ax == 2) {
        IntRegs again;
        again.ax = LEVEL_AX;
        again.bx = 0x0002;
        issue(dv, INT_DV, again, none);
    }

    write_own_window(dv, START_STREAM);
    dv.api_object = new_object(dv, MSG_NEW_API);
    return version;
}

void dv_pause(Desqview& dv) {
    uint32_t timer = new_object(dv, MSG_NEW_TIMER);

    std::vector<uint16_t> stack;
    push32(stack, TIMER_HUNDREDTHS);
    push32(stack, timer);
    message(dv, MSG_SET_TIMER, stack);

    stack.clear();
    push32(stack, timer);
    message(dv, MSG_WAIT_TIMER, stack);
    pop32(stack);  // the value the wait leaves means nothing here

    free_object(dv, timer);
}

int dv_exit(Desqview& dv) {
    if (dv.version == 0) return 0;
    if (dv.version >= VERSION_2_01) task_call(dv, 0);
    write_own_window(dv, END_STREAM);
    if (dv.api_object != 0) {
        free_object(dv, dv.api_object);
        dv.api_object = 0;
    }
    return 0;
}
