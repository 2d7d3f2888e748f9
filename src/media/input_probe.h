// The input mode of the media probe (a test front end, not part of the product): the input
// thread for one window and capture region, fed a file of the viewer's input.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::media {

// input --window H --region L,T,R,B --inputs FILE: runs the input thread for window H with the
// region as its capture region, hands it each line of FILE (a ViewerInput in its wire form; a
// line {"sleep_ms":N} pauses N ms instead), prints "input_refused <reason>" for each refusal
// reported, then closes the thread. The exit code: 0 done, 1 a line that does not parse or a
// file that cannot be read, 2 a bad argument.
int input_probe(const std::vector<std::string>& args);

}  // namespace kestrovan::media
