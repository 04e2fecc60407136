// The module's global allocation and release operators: every allocation made by the module's
// code goes through the host allocator (FMemory), a request for 0 bytes taking 1 byte and the
// alignment being 16 unless the caller asks for more.
//
// They stay local to libAnalyticsVQ.so: the ".hidden" directives below drop them from the
// library's dynamic symbols (a visibility attribute would be ignored, since <new> declares the
// operators with default visibility), so the link binds the module's own calls to them and a
// program that loads the module keeps its own allocator. Memory still crosses the library's
// boundary both ways (a text made by the host core and released here, a payload released by the
// HTTP library), which is sound because FMemory's blocks and the global operators' blocks come
// from the same heap and may be released by either.
#include "HostMemory.h"

#include <new>

// Sanitizer builds keep the sanitizer's own operators, which track how each block was made.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AVQ_SANITIZER_ALLOCATOR 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(AVQ_SANITIZER_ALLOCATOR)

namespace
{
	void* ModuleAlloc(std::size_t Size, std::size_t Alignment = FMemory::DefaultAlignment)
	{
		return FMemory::Malloc(Size == 0 ? 1 : Size, uint32(Alignment));
	}
}

void* operator new(std::size_t Size) { return ModuleAlloc(Size); }
void* operator new[](std::size_t Size) { return ModuleAlloc(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept { return ModuleAlloc(Size); }
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept { return ModuleAlloc(Size); }
void* operator new(std::size_t Size, std::align_val_t Alignment) { return ModuleAlloc(Size, std::size_t(Alignment)); }
void* operator new[](std::size_t Size, std::align_val_t Alignment) { return ModuleAlloc(Size, std::size_t(Alignment)); }
void* operator new(std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept { return ModuleAlloc(Size, std::size_t(Alignment)); }
void* operator new[](std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept { return ModuleAlloc(Size, std::size_t(Alignment)); }

void operator delete(void* Ptr) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr) noexcept { FMemory::Free(Ptr); }
void operator delete(void* Ptr, const std::nothrow_t&) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr, const std::nothrow_t&) noexcept { FMemory::Free(Ptr); }
void operator delete(void* Ptr, std::size_t) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr, std::size_t) noexcept { FMemory::Free(Ptr); }
void operator delete(void* Ptr, std::align_val_t) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr, std::align_val_t) noexcept { FMemory::Free(Ptr); }
void operator delete(void* Ptr, std::align_val_t, const std::nothrow_t&) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr, std::align_val_t, const std::nothrow_t&) noexcept { FMemory::Free(Ptr); }
void operator delete(void* Ptr, std::size_t, std::align_val_t) noexcept { FMemory::Free(Ptr); }
void operator delete[](void* Ptr, std::size_t, std::align_val_t) noexcept { FMemory::Free(Ptr); }

// Local to this library (Itanium names of the operators above, size_t being unsigned long).
asm(".hidden _Znwm");
asm(".hidden _Znam");
asm(".hidden _ZnwmRKSt9nothrow_t");
asm(".hidden _ZnamRKSt9nothrow_t");
asm(".hidden _ZnwmSt11align_val_t");
asm(".hidden _ZnamSt11align_val_t");
asm(".hidden _ZnwmSt11align_val_tRKSt9nothrow_t");
asm(".hidden _ZnamSt11align_val_tRKSt9nothrow_t");
asm(".hidden _ZdlPv");
asm(".hidden _ZdaPv");
asm(".hidden _ZdlPvRKSt9nothrow_t");
asm(".hidden _ZdaPvRKSt9nothrow_t");
asm(".hidden _ZdlPvm");
asm(".hidden _ZdaPvm");
asm(".hidden _ZdlPvSt11align_val_t");
asm(".hidden _ZdaPvSt11align_val_t");
asm(".hidden _ZdlPvSt11align_val_tRKSt9nothrow_t");
asm(".hidden _ZdaPvSt11align_val_tRKSt9nothrow_t");
asm(".hidden _ZdlPvmSt11align_val_t");
asm(".hidden _ZdaPvmSt11align_val_t");
#endif
