// DESQview cooperation against a fake DESQview behind the interrupt port: the
// calls of start, pause and end for each kind of version, with their registers
// and stack words.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multitask/desqview.h"

namespace {

// Plays DESQview's side of the interrupts and checks, call by call, what dv_init, dv_pause and
// dv_exit send. The fixture puts FakeDesqview::answer behind dv_.port, where each interrupt is
// recorded as it arrived and then answered through the registers or the stack. Tests set version
// and level_ax before dv_init and compare the recorded calls in order, clearing the list between
// phases so that indexes start again at 0. Handles given out are kept too, so that later messages
// can be matched with their object.
struct Call {
    int intno;
    IntRegs in;
    std::vector<uint16_t> pushed;  // the stack as the call found it, bottom first
    std::vector<uint8_t> data;     // the bytes the pushed far pointer names
};

// Answers like DESQview: the version on detection, handles for new objects
// and the own window, a value left by the timer wait, and a chosen AX for the
// interface-level call.
struct FakeDesqview {
    // At 0 the detection call comes back with BX as it was sent, which is 0, and so reads as no
    // DESQview.
    uint16_t version = 0;
    uint16_t level_ax = 0;
    uint32_t window = 0xABCD1234;
    // Counts up with every new object, so no two share a handle; the halves differ, so swapped
    // words would fail a comparison.
    uint32_t next_handle = 0x00090001;
    std::vector<Call> calls;
    std::vector<uint32_t> handed_out;

    static void answer(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) {
        auto* dv = static_cast<FakeDesqview*>(ctx);
        // Copied before any reply, since the branches below change regs and stack in place. The
        // pushed bytes are copied as well, because the record outlives the interrupt and the
        // caller's buffer need not.
        Call c{intno, regs, stack, {}};
        if (regs.data != nullptr) c.data.assign(regs.data, regs.data + regs.data_size);
        dv->calls.push_back(c);
        if (intno == 0x21) {
            if (dv->version != 0) regs.bx = dv->version;
            return;
        }
        if (regs.ax == 0x110B) {
            regs.ax = dv->level_ax;
            return;
        }
        // Only AH counts here: the task call 0x1112 has AH 0x11 and leaves with its registers and
        // stack untouched.
        if ((regs.ax >> 8) != 0x12) return;
        stack.clear();  // DESQview takes every parameter off
        // The high word goes first, so the low word ends on top: 0x00090001 is left as 0x0009,
        // then 0x0001.
        auto leave = [&](uint32_t v) {
            stack.push_back(static_cast<uint16_t>(v >> 16));
            stack.push_back(static_cast<uint16_t>(v & 0xFFFF));
        };
        switch (regs.bx) {
        case 0x0001: leave(dv->window); break;
        case 0x0109:
        case 0x010B:
            dv->handed_out.push_back(dv->next_handle);
            leave(dv->next_handle++);
            break;
        case 0x0400: leave(0x55556666); break;
        // Messages such as 0x0200, 0x0501 and 0x0A00 return nothing, so the caller finds an empty
        // stack.
        default: break;
        }
    }
};

// A handle as it lies in Call::pushed, bottom first: 0x00090001 gives {0x0009, 0x0001}.
std::vector<uint16_t> words(uint32_t v) {
    return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
}

// Both streams must stay 6 bytes long, the length expect_stream looks for on the stack; they
// differ in the last two bytes only.
const std::vector<uint8_t> START = {0x1B, 0x10, 0x02, 0x00, 0xBD, 0xBF};
const std::vector<uint8_t> END = {0x1B, 0x10, 0x02, 0x00, 0xBC, 0xBE};

class DesqviewTest : public testing::Test {
protected:
    void SetUp() override { dv_.port = IntPort{FakeDesqview::answer, &fake_}; }

    static void expect_detect(const Call& c) {
        EXPECT_EQ(c.intno, 0x21);
        EXPECT_EQ(c.in.ax, 0x2B01);
        EXPECT_EQ(c.in.bx, 0);
        EXPECT_EQ(c.in.cx, 0x4445);
        EXPECT_EQ(c.in.dx, 0x5351);
    }
    // An object message AH = 0x12 with BX = bx over these pushed words.
    static void expect_message(const Call& c, uint16_t bx, const std::vector<uint16_t>& pushed) {
        EXPECT_EQ(c.intno, 0x15);
        EXPECT_EQ(c.in.ax >> 8, 0x12);
        EXPECT_EQ(c.in.bx, bx);
        EXPECT_EQ(c.pushed, pushed);
    }
    // The pointer's two words are expected as 0 because the fake gets the bytes through regs.data;
    // the content is therefore checked in c.data.
    static void expect_stream(const Call& c, const std::vector<uint8_t>& bytes) {
        // Far pointer segment and offset, then the length 6 high word first.
        expect_message(c, 0x0501, {0, 0, 0, 6});
        EXPECT_EQ(c.data, bytes);
    }
    // The window handle is asked for first, as its high word, 0xABCD here, must be in ES for the
    // task call. The empty stack shows that the handle was taken off in between. bl is 1 at the
    // start and 0 at the end.
    void expect_task_call(const Call& own, const Call& task, uint8_t bl) {
        expect_message(own, 0x0001, {});
        EXPECT_EQ(task.intno, 0x15);
        EXPECT_EQ(task.in.ax, 0x1112);
        EXPECT_EQ(task.in.bx, bl);
        EXPECT_EQ(task.in.es, fake_.window >> 16);
        EXPECT_TRUE(task.pushed.empty());
    }
    static void expect_level(const Call& c, uint16_t bx) {
        EXPECT_EQ(c.intno, 0x15);
        EXPECT_EQ(c.in.ax, 0x110B);
        EXPECT_EQ(c.in.bx, bx);
    }

    FakeDesqview fake_;
    Desqview dv_;
};

TEST_F(DesqviewTest, AbsentAfterDetectionAlone) {
    EXPECT_EQ(dv_init(dv_), 0);
    ASSERT_EQ(fake_.calls.size(), 1u);
    expect_detect(fake_.calls[0]);
    EXPECT_EQ(dv_.version, 0);
    EXPECT_EQ(dv_exit(dv_), 0);
    EXPECT_EQ(fake_.calls.size(), 1u);
}

TEST_F(DesqviewTest, DefaultPortAnswersNoDesqview) {
    dv_.port = IntPort{};
    EXPECT_EQ(dv_init(dv_), 0);
    EXPECT_EQ(dv_.version, 0);
    EXPECT_EQ(dv_.api_object, 0u);
}

// The fake's 0x0002 must come out as 0x0200. That is still below 0x0201, where the task call is
// made, so the level call follows detection directly.
TEST_F(DesqviewTest, VersionWithBytesExchangedIsTwoHundredWithoutTaskCall) {
    fake_.version = 0x0002;
    EXPECT_EQ(dv_init(dv_), 0x0200);
    EXPECT_EQ(dv_.version, 0x0200);
    ASSERT_EQ(fake_.calls.size(), 4u);
    expect_detect(fake_.calls[0]);
    expect_level(fake_.calls[1], 0x0200);
    expect_stream(fake_.calls[2], START);
    expect_message(fake_.calls[3], 0x0109, {});
    EXPECT_EQ(dv_.api_object, fake_.handed_out.at(0));
}

// At 0x0150 detection is the only call of the start, so no interface object exists and the end has
// none to free. Pausing still takes its four messages.
TEST_F(DesqviewTest, OldVersionIsPresentButAsksNothingMore) {
    fake_.version = 0x0150;
    EXPECT_EQ(dv_init(dv_), 0x0150);
    EXPECT_EQ(fake_.calls.size(), 1u);
    fake_.calls.clear();
    dv_pause(dv_);
    EXPECT_EQ(fake_.calls.size(), 4u);
    fake_.calls.clear();
    EXPECT_EQ(dv_exit(dv_), 0);
    ASSERT_EQ(fake_.calls.size(), 1u);
    expect_stream(fake_.calls[0], END);
}

TEST_F(DesqviewTest, CurrentVersionRegistersAndLeaves) {
    fake_.version = 0x0201;
    fake_.level_ax = 2;
    EXPECT_EQ(dv_init(dv_), 0x0201);
    ASSERT_EQ(fake_.calls.size(), 7u);
    expect_detect(fake_.calls[0]);
    expect_task_call(fake_.calls[1], fake_.calls[2], 1);
    // AX 2 from the interface level asks for it once more, bytes exchanged.
    expect_level(fake_.calls[3], 0x0200);
    expect_level(fake_.calls[4], 0x0002);
    expect_stream(fake_.calls[5], START);
    expect_message(fake_.calls[6], 0x0109, {});
    uint32_t api = fake_.handed_out.at(0);
    EXPECT_EQ(dv_.api_object, api);

    fake_.calls.clear();
    EXPECT_EQ(dv_exit(dv_), 0);
    ASSERT_EQ(fake_.calls.size(), 4u);
    expect_task_call(fake_.calls[0], fake_.calls[1], 0);
    expect_stream(fake_.calls[2], END);
    // The handle freed must be the one handed out at the start, high word first.
    expect_message(fake_.calls[3], 0x0200, words(api));
    EXPECT_EQ(dv_.api_object, 0u);

    // Once freed, the interface object is not freed again.
    fake_.calls.clear();
    dv_exit(dv_);
    // The version outlives the first end, so the two task calls and the END stream are sent again;
    // only the free is missing.
    ASSERT_EQ(fake_.calls.size(), 3u);
    expect_stream(fake_.calls[2], END);
}

TEST_F(DesqviewTest, InterfaceLevelAskedOnceUnlessTwoComesBack) {
    fake_.version = 0x0300;
    // 0x0200 is 2 with its bytes exchanged, and must not count as the 2 that brings the second
    // call.
    fake_.level_ax = 0x0200;
    dv_init(dv_);
    int levels = 0;
    for (const Call& c : fake_.calls) levels += c.in.ax == 0x110B;
    EXPECT_EQ(levels, 1);
}

TEST_F(DesqviewTest, EachPauseUsesItsOwnTimerInFourMessages) {
    fake_.version = 0x0201;
    dv_init(dv_);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        fake_.calls.clear();
        std::size_t before = fake_.handed_out.size();
        dv_pause(dv_);
        ASSERT_EQ(fake_.handed_out.size(), before + 1);
        uint32_t timer = fake_.handed_out.back();
        ASSERT_EQ(fake_.calls.size(), 4u);
        expect_message(fake_.calls[0], 0x010B, {});
        // The stack holds the 32-bit value 100, high word first, and above it the timer's handle.
        // After dv_init took 0x00090001, the first pass expects {0, 100, 0x0009, 0x0002} and the
        // second ends in 0x0003.
        std::vector<uint16_t> set = {0, 100};
        for (uint16_t w : words(timer)) set.push_back(w);
        expect_message(fake_.calls[1], 0x0A00, set);
        expect_message(fake_.calls[2], 0x0400, words(timer));
        expect_message(fake_.calls[3], 0x0200, words(timer));
    }
    // Freeing the timers must leave the interface object registered.
    EXPECT_NE(dv_.api_object, 0u);
}

}  // namespace
