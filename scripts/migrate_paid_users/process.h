#pragma once
// The tool as a process: its standard streams and the signals that end a run early.

#include <string>

namespace mig {

// Opens /dev/null on every one of descriptors 0, 1 and 2 that is closed, so that the first
// database socket can never become standard output and receive the console's text. Called
// first, before anything else is opened.
void giveClosedStandardStreamsToDevNull();

// On SIGINT or SIGTERM the run ends at once with one line on standard error naming the step it
// was in and what the target then holds, and exit status 128 plus the signal (130, 143). A
// signal that was ignored when the tool started stays ignored.
void installInterruptHandlers();

// The step the run is in from now on (1 to 9), 10 once all nine are done, or runChecks: it
// decides the line that an interruption prints.
void noteRunStep(int step);
// The checks between step 2 and step 3 (same database, run lock, -verify).
inline constexpr int runChecks = 11;
// Step 7 or 9 ended with branches of its two-phase transaction that may still be prepared.
inline constexpr int step7Undecided = 12;
inline constexpr int step9Undecided = 13;

// The line an interruption at `step` prints, for tests.
const char* interruptedLine(int step);

// What the target holds at the step the run is in, as that line says it, without the word
// of the interruption ("第 4 步（读取源库数据）未完成，目标库未被写入").
std::string targetStateNow();

}  // namespace mig
