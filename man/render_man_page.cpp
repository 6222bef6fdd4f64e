// Writes the manual page from its template and the tool's option table, at build time:
//     render_man_page TEMPLATE VERSION OUTPUT
// Exit status 1, with the faults on standard error, when the template and the table disagree.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "scripts/migrate_paid_users/flags.h"
#include "scripts/migrate_paid_users/man_page.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: render_man_page TEMPLATE VERSION OUTPUT\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in.is_open()) {
        std::fprintf(stderr, "render_man_page: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    mig::Result<std::string> page = mig::renderManPage(text.str(), argv[2], mig::optionTable());
    if (!page.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], page.error().message.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << *page;
    out.close();
    if (!out) {
        std::fprintf(stderr, "render_man_page: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
