// THostElementAllocator, the allocator under TArray's elements: the standard one, except that an
// element of a trivially constructible type made without a value is left as the memory was (the
// standard allocator zeroes it), so that growing a byte buffer that is written at once costs no
// fill. TArray's own growing operations that promise values still give them (see Containers.h).
// Under an allocator other than std::allocator the standard library copies and moves plain
// elements one at a time, so growing such a vector goes through ReserveByBlockCopy instead.
//
// Threads: stateless; any thread.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
struct THostElementAllocator : std::allocator<T>
{
	template <typename U>
	struct rebind
	{
		using other = THostElementAllocator<U>;
	};
	THostElementAllocator() = default;
	template <typename U>
	THostElementAllocator(const THostElementAllocator<U>&) noexcept {}

	template <typename U>
	void construct(U* Ptr) noexcept(std::is_nothrow_default_constructible_v<U>)
	{
		if constexpr (std::is_trivially_default_constructible_v<U>)
		{
			::new (static_cast<void*>(Ptr)) U;
		}
		else
		{
			::new (static_cast<void*>(Ptr)) U();
		}
	}
	template <typename U, typename... ArgTypes>
	void construct(U* Ptr, ArgTypes&&... Args)
	{
		::new (static_cast<void*>(Ptr)) U(std::forward<ArgTypes>(Args)...);
	}
};

// Gives Items room for Capacity elements of a plain type, moving them over with one memcpy; does
// nothing when the room is there.
template <typename T>
void ReserveByBlockCopy(std::vector<T, THostElementAllocator<T>>& Items, size_t Capacity)
{
	static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
	if (Capacity <= Items.capacity())
	{
		return;
	}
	std::vector<T, THostElementAllocator<T>> Grown;
	Grown.reserve(Capacity);
	Grown.resize(Items.size());
	if (!Items.empty())
	{
		std::memcpy(Grown.data(), Items.data(), Items.size() * sizeof(T));
	}
	Items.swap(Grown);
}
