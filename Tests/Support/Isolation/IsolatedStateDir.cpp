// Gives every test process a state directory of its own ($XDG_STATE_HOME), removed when it ends,
// so that the delivery spools of tests running side by side never meet: a payload one test left
// behind must not reach another test's server. Child processes inherit the directory, as a next
// launch of the same program would. Linked into each test binary (not part of TestSupport, whose
// members a binary only takes when it calls them).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
	struct FIsolatedStateDir
	{
		FIsolatedStateDir()
		{
			if (std::getenv("VQ_TEST_STATE_DIR"))
			{
				return;
			}
			char Template[] = "/tmp/vq-state-XXXXXX";
			if (!mkdtemp(Template))
			{
				return;
			}
			Dir = Template;
			setenv("XDG_STATE_HOME", Template, 1);
			setenv("VQ_TEST_STATE_DIR", Template, 1);
		}
		~FIsolatedStateDir()
		{
			if (!Dir.empty())
			{
				std::error_code Ignored;
				std::filesystem::remove_all(Dir, Ignored);
			}
		}
		std::string Dir;
	};
	const FIsolatedStateDir IsolatedStateDir;
}
