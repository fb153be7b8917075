// Which implementation of the program's hot byte loops runs: the AVX2 one
// where the processor has AVX2, the portable one everywhere else. Both give
// the same answers; the portable one is also what the AVX2 one is tested
// against.
#pragma once

namespace vexa {

// True when the AVX2 loops may run: the processor has AVX2 (asked once) and
// the portable loops have not been forced.
bool useAvx2() noexcept;

// Makes every loop take its portable path (true) or lets the processor
// decide again (false). Only for tests, which compare the two paths.
void forcePortablePathsForTesting(bool portable) noexcept;

}  // namespace vexa
