#pragma once
// The registration function of every verb, one per verb under src/. Each adds
// its subcommand to `app` and returns it with what runs when it is chosen.

#include "src/cli/verb.hpp"

namespace tamblet {

Verb add_pack_verb(CLI::App& app);
Verb add_check_verb(CLI::App& app);
Verb add_mount_verb(CLI::App& app);
Verb add_umount_verb(CLI::App& app);
Verb add_info_verb(CLI::App& app);
Verb add_ls_verb(CLI::App& app);
Verb add_stat_verb(CLI::App& app);
Verb add_cat_verb(CLI::App& app);
Verb add_extract_verb(CLI::App& app);
Verb add_verify_verb(CLI::App& app);
Verb add_put_verb(CLI::App& app);
Verb add_mkdir_verb(CLI::App& app);
Verb add_rm_verb(CLI::App& app);
Verb add_mv_verb(CLI::App& app);
Verb add_ln_verb(CLI::App& app);
Verb add_map_verb(CLI::App& app);
Verb add_diff_verb(CLI::App& app);
Verb add_repair_verb(CLI::App& app);
Verb add_undo_verb(CLI::App& app);

}  // namespace tamblet
