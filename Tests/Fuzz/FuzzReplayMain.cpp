// The plain program around a fuzz target for builds without libFuzzer: runs the target once on
// every file named on the command line, or found (not recursively) in a directory named there,
// in name order. A directory that does not exist counts as empty, so a target without committed
// crashes needs none. Exits 0 when every input ran; a broken property aborts the program.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* Argc, char*** Argv);

namespace
{
	std::vector<std::filesystem::path> ListInputs(int Argc, char** Argv)
	{
		std::vector<std::filesystem::path> Inputs;
		for (int Index = 1; Index < Argc; ++Index)
		{
			const std::filesystem::path Path(Argv[Index]);
			if (!std::filesystem::is_directory(Path))
			{
				if (std::filesystem::exists(Path))
				{
					Inputs.push_back(Path);
				}
				continue;
			}
			std::vector<std::filesystem::path> Files;
			for (const auto& Entry : std::filesystem::directory_iterator(Path))
			{
				if (Entry.is_regular_file() && Entry.path().filename().string()[0] != '.')
				{
					Files.push_back(Entry.path());
				}
			}
			std::sort(Files.begin(), Files.end());
			Inputs.insert(Inputs.end(), Files.begin(), Files.end());
		}
		return Inputs;
	}
}

int main(int Argc, char** Argv)
{
	if (LLVMFuzzerInitialize)
	{
		LLVMFuzzerInitialize(&Argc, &Argv);
	}
	const std::vector<std::filesystem::path> Inputs = ListInputs(Argc, Argv);
	for (const std::filesystem::path& Input : Inputs)
	{
		std::ifstream File(Input, std::ios::binary);
		const std::vector<char> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
		if (!File.eof() && File.fail())
		{
			std::fprintf(stderr, "cannot read %s\n", Input.c_str());
			return 1;
		}
		std::fprintf(stderr, "replaying %s (%zu bytes)\n", Input.c_str(), Bytes.size());
		// A copy of exactly Size bytes, so that the sanitizers catch a read past the input.
		const std::vector<uint8_t> Data(Bytes.begin(), Bytes.end());
		LLVMFuzzerTestOneInput(Data.data(), Data.size());
	}
	std::fprintf(stderr, "%zu inputs replayed\n", Inputs.size());
	return 0;
}
