// The pause of a thread that spins while another finishes a short hold: it tells the processor
// that this is a wait loop, which saves power and lets the other hardware thread of the core run.
//
// Threads: any.
#pragma once

namespace SpinWait
{
	inline void CpuRelax()
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	}
}
