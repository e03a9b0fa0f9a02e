/*
 * Prints the completion scripts for three shells and answers the questions those scripts put back
 * to the tool while the user types. A request holds the words up to the cursor; those before the
 * last are read as a command line to find how far the user has come. From there the answer is the
 * verbs, the objects of a verb, flag names, or what the leaf's own complete function returns.
 * Answer writes it in the one form the scripts parse, so a change there has to be made in the
 * scripts too.
 */
#include "cmd/completion_command.h"

#include <utility>

#include "cmd/command_tree.h"
#include "cmd/flags.h"

namespace kalvoctl::cmd {

const char kCompletionLongHelp[] = R"(To load completions:

Bash:

  $ source <(yourprogram completion bash)

  # To load completions for each session, execute once:
  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram

Zsh:

  # If shell completion is not already enabled in your environment,
  # enable it once:
  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ yourprogram completion zsh > "${fpath[1]}/_yourprogram"

  # Start a new shell for this setup to take effect.

fish:

  $ yourprogram completion fish | source

  # To load completions for each session, execute once:
  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish
)";

namespace {

// Bash splits a word at "=" and ":" (COMP_WORDBREAKS): the pieces that touch
// are joined again, and every word is read without its quotes, so the tool
// gets the words as the command will. Bash replaces only its own last piece,
// so the candidates lose what comes before it, and they are inserted quoted
// as file names are ("&" or "\" in a device path stays part of the word).
const char kBashScript[] = R"(# bash completion for kalvoctl
__kalvoctl_unquote() {
    local text=$1 out= quote= c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=; else out+=$c; fi
        elif [[ $c == '\' ]]; then
            ((i++))
            c=${text:i:1}
            if [[ $quote == '"' && $c != ['$`"\'] ]]; then out+='\'; fi
            out+=$c
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then quote=; else out+=$c; fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        else
            out+=$c
        fi
    done
    REPLY=$out
}
_kalvoctl_complete() {
    local line=${COMP_LINE:0:COMP_POINT} rest word i prefix cur answer directive candidate
    local -a words=() given=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:space:]]*}"}
        if ((i > 0 && ${#rest} == ${#line})); then words[-1]+=$word; else words+=("$word"); fi
        line=${rest#"$word"}
    done
    for word in "${words[@]}"; do
        __kalvoctl_unquote "$word"
        given+=("$REPLY")
    done
    cur=${given[-1]}
    __kalvoctl_unquote "${words[-1]%"${COMP_WORDS[COMP_CWORD]}"}"
    prefix=$REPLY
    answer=$("${given[0]}" __candidates "${given[@]:1}" 2>/dev/null)
    directive=${answer##*:}
    answer=${answer%:*}
    COMPREPLY=()
    while IFS=$'\t' read -r candidate _; do
        [[ -n $candidate && $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$prefix"}")
    done <<< "$answer"
    compopt -o filenames
    if (( (directive & 2) != 0 )); then compopt -o nospace; fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then compopt -o default; fi
}
complete -F _kalvoctl_complete kalvoctl
)";

// The last line of the answer, without its ":", is the directive; the others are cut at the tab,
// so zsh shows no help texts. The quoted words[2,CURRENT] keeps an empty word under the cursor,
// without which the tool would take the word before it as the unfinished one.
const char kZshScript[] = R"(#compdef kalvoctl
_kalvoctl() {
    local -a lines candidates
    local directive line
    lines=("${(@f)$(${words[1]} __candidates "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    directive=${lines[-1]#:}
    for line in "${(@)lines[1,-2]}"; do
        candidates+=("${line%%$'\t'*}")
    done
    if (( ${#candidates} )); then
        if (( directive & 2 )); then compadd -S '' -- "${candidates[@]}"; else compadd -- "${candidates[@]}"; fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}
compdef _kalvoctl kalvoctl
)";

// The "^:" filter drops the directive line, so fish acts on neither bit, and -f turns file names
// off for the whole command. The text behind the tab is passed on, since fish shows it as a
// candidate's description.
const char kFishScript[] = R"(# fish completion for kalvoctl
function __kalvoctl_candidates
    set -l words (commandline -opc) (commandline -ct)
    $words[1] __candidates $words[2..-1] 2>/dev/null | string match -v -r '^:'
end
complete -c kalvoctl -f -a '(__kalvoctl_candidates)'
)";

bool IsShell(const std::string& word) { return word == "bash" || word == "zsh" || word == "fish"; }

// args[0] is read without a check here: parser_args has to accept the words first, and it lets
// through exactly one known shell.
Status RunCompletion(Context& context) {
  context.output.out << CompletionScript(context.args[0]);
  return Status();
}

// The directive goes last even when no entry fits, because the scripts take it from the end of the
// answer. With "ba" typed, the entries bash, zsh and fish and directive 4 give the lines "bash"
// and ":4".
void Answer(kvoutput::Output& output, const std::vector<std::pair<std::string, std::string>>& entries,
            const std::string& typed, int directive) {
  for (const auto& [word, help] : entries)
    if (word.starts_with(typed)) output.out << word << (help.empty() ? "" : "\t" + help) << "\n";
  output.out << ":" << directive << "\n";
}

}  // namespace

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return kBashScript;
  if (shell == "zsh") return kZshScript;
  if (shell == "fish") return kFishScript;
  return "";
}

void SetupCompletionCommand(LeafCommand& leaf) {
  leaf.parser_args = [](const std::vector<std::string>& args) { return args.size() == 1 && IsShell(args[0]); };
  leaf.run = RunCompletion;
  leaf.complete = [](Context&, const std::vector<std::string>& args, const std::string&) {
    Completion c;
    if (args.empty()) c.candidates = {"bash", "zsh", "fish"};
    c.no_file_completion = true;
    return c;
  };
}

int AnswerCompletionRequest(const std::vector<std::string>& request, kvoutput::Output& output,
                            kvapi::ServiceClient& client, kvlog::ToolLog& log, std::istream& in,
                            const std::vector<std::string>& argv) {
  const std::string typed = request.empty() ? "" : request.back();
  // {"restore", "config", "--a"} gives "--a" as typed and the first two words as given. An empty
  // request counts as nothing typed, and end() - 1 must not be formed on it.
  const std::vector<std::string> given(request.begin(), request.empty() ? request.end() : request.end() - 1);
  // The words typed so far read as the run reads them: the verb and the
  // object by the persistent flags, the arguments by the command's own too.
  const CommandLineReading found = ReadCommandLine({}, PersistentFlags(), given);
  const std::vector<std::string>& words = found.positionals;

  if (words.empty()) {
    std::vector<std::pair<std::string, std::string>> verbs;
    for (const auto& v : CommandTree()) verbs.emplace_back(v.name, v.short_help);
    Answer(output, verbs, typed, kNoFileCompletion);
    return 0;
  }
  const VerbRow* verb = FindVerb(words[0]);
  if (!verb) {
    Answer(output, {}, typed, kNoFileCompletion);
    return 0;
  }
  const ObjectRow* object = nullptr;
  if (!verb->objects.empty()) {
    if (words.size() == 1) {
      std::vector<std::pair<std::string, std::string>> objects;
      for (const auto& o : verb->objects) {
        // Setup runs here just to learn the short help, so a setup function must do nothing beyond
        // filling the leaf it is given.
        LeafCommand leaf;
        if (o.setup) o.setup(leaf);
        objects.emplace_back(o.Name(), leaf.short_help);
      }
      Answer(output, objects, typed, kNoFileCompletion);
      return 0;
    }
    object = FindObject(*verb, words[1]);
    if (!object) {
      Answer(output, {}, typed, kNoFileCompletion);
      return 0;
    }
  }
  LeafCommand leaf;
  LeafSetup setup = object ? object->setup : verb->setup;
  if (setup) setup(leaf);
  if (typed.starts_with("-")) {
    std::vector<std::pair<std::string, std::string>> flags;
    // Both lists are taken as const because the braced list needs one element type. Long names
    // alone are offered, so "-" lists the unhidden flags while "-a" matches none.
    for (const std::vector<FlagSpec>* list : {&std::as_const(leaf.flags), &PersistentFlags()})
      for (const auto& f : *list)
        if (!f.hidden) flags.emplace_back("--" + f.name, f.help);
    Answer(output, flags, typed, kNoFileCompletion);
    return 0;
  }
  if (!leaf.complete) {
    Answer(output, {}, typed, 0);
    return 0;
  }
  // The first reading did not know the command's own flags: in "restore config --uuid x" it counts
  // x as a positional word, while here x is the value of --uuid and args ends up empty.
  CommandLineReading reading = ReadCommandLine(leaf.flags, PersistentFlags(), given);
  std::vector<std::string> args = ArgumentsAfter(reading.positionals, words[0]);
  if (object) args = ArgumentsAfter(std::move(args), words[1]);
  kvoutput::CommandInfo info = object ? kvoutput::CommandInfo{object->Name(), verb->name}
                                      : kvoutput::CommandInfo{verb->name, "kalvoctl"};
  // The flags given so far (the service's port among them); defaults when
  // they do not read yet.
  if (reading.error) reading.flags = ReadCommandLine(leaf.flags, PersistentFlags(), {}).flags;
  // Has to come before the complete call, which may ask the service. Int throws when no flag of
  // that name was bound, so daemon-port must stay among the flags read here.
  client.SetPort(static_cast<int>(reading.flags.Int("daemon-port")));
  // Completion never prompts: these prompts fail as without a terminal.
  std::unique_ptr<kvutils::Prompter> no_prompts = kvutils::TerminalPrompter(kalvo::win::INVALID_HANDLE_VALUE, output.out);
  // Context keeps references to info, reading.flags and no_prompts, so these locals must live
  // until complete has returned.
  Context context{output, client, log, in, info, reading.flags, args, argv, *no_prompts};
  Completion completion = leaf.complete(context, args, typed);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& c : completion.candidates) entries.emplace_back(c, "");
  // With no_space the candidates go out unfiltered and the shells match them against the word.
  // Both marks set give 2 | 4, the line ":6".
  Answer(output, entries, completion.no_space ? "" : typed,
         (completion.no_space ? kNoSpace : 0) | (completion.no_file_completion ? kNoFileCompletion : 0));
  return 0;
}

}  // namespace kalvoctl::cmd
