// The English catalogue. Keep the fields in declaration order (designated
// initialisers require it) and every placeholder in step with the other
// language.

#include "i18n/messages.h"

namespace tw::i18n {

// Builds a fresh Messages by value on each call. Placeholders are filled by position, so a
// rewording must keep their number, kind and order: ProviderErrContextOverflowFmt takes prompt,
// completion, their sum and the window, four %d in a row, and two swapped ones would still format
// but tell the user something false. The Fmt suffix is no reliable sign of a placeholder:
// ReceiptMore, SelectModelsLabel, ProviderPickLabel and UpgradeFetchFailed have one too. Some
// texts use %q and %v, which standard printf does not define, so they cannot be handed to it as
// they are.
Messages MakeEnglishMessages() {
  // A field left out here still compiles and takes its default, so a forgotten text shows up only
  // at run time. Adjacent literals join with nothing between them, so a piece that continues a
  // sentence needs its own space, as in "check the " before "image model settings"; prefixes such
  // as SandboxEscapeSubjectPrefix likewise end in a space. In ReceiptGapKinds the left string is a
  // key and only the right one is wording. Numbered choices and their key hints describe the same
  // keys: ToolApprovalChoices and ChatStatusToolApproval both give 1 once, 2 session, 3 deny, so
  // change them together.
  return Messages{
      // Start-up and chat.
      .WelcomeTitleFmt = "Welcome to %s",
      .NoConfigYet = "No configuration found yet — let's set it up.",
      .InitHint =
          "Project memory (AGENTS.md) is generated in-session: run `tarnwick`, then `/init` — the model analyzes the codebase and writes it. For configuration, use `tarnwick setup`.",
      .ChatTip = "Context is kept across turns. Type 'exit' or Ctrl-D to quit.",
      .TurnCancelled = "cancelled — back to prompt",
      // Recovery and steering notices of the agent loop.
      .InterruptedRecovery =
          "This turn was interrupted. Partial output is kept for reference; only completed tool pairs and a bounded recovery summary enter the next model turn. Inspect the workspace before continuing or reverting changes.",
      .FinalReadinessRecovery =
          "The final answer was not ready; asking the assistant to finish the remaining checks before answering.",
      .ReadinessContinuing = "Work is not finished yet; continuing with the remaining steps.",
      .RecoveryPaused = "Automatic recovery paused; send a message to continue.",
      .CompletionUncertain =
          "The assistant could not confirm that the task is complete; review the result before relying on it.",
      .ReasoningReplayRepair = "The provider rejected replayed reasoning; retrying without it.",
      .ImageRequestRecovery = "The model could not accept the image input; retrying with a text description instead.",
      .ImageRequestFailed =
          "This image could not be included. Attach it again and resend; if it still fails, check the "
          "image model settings. Your conversation is kept",
      .ExtensionRequestRecovery = "An extension could not handle the request; continuing without it.",
      .ExtensionBlockRecovery = "An extension blocked this action; asking the assistant to choose another approach.",
      .ContextLimitRecovery = "The context window was exceeded; compacting the conversation and retrying.",
      .SessionSaveRecovery = "Session output could not be saved; recovery is required before continuing.",
      .EmptyFinal = "No visible answer was produced; asking the assistant to respond again.",
      .ExecutorHandoff = "The plan was handed to the executor model.",
      .ToolBudget = "Tool round limit reached; asking the assistant to summarize progress.",
      .TaskBudget = "Task budget reached; asking the assistant to wrap up.",
      .LoopGuard = "Repeated failing actions detected; asking the assistant to change approach.",
      .ProgressGuard = "No progress detected for several rounds; asking the assistant to reassess.",
      .OperationNeedsUser = "This operation needs your input before the assistant can continue.",
      .SoftBudgetConverge = "Approaching the work budget; asking the assistant to converge on a result.",
      .EvidenceNudge = "Changes are not verified yet; asking the assistant to check its work.",
      .ReasoningGovernor = "Reasoning ran long without action; asking the assistant to act on what it knows.",
      .UnappliedSteerFmt =
          "Guidance was not applied because the turn ended before it could be processed. Send it again if it is still needed:\n%s",
      // Finish reasons, stream interruptions and truncation.
      .FinishReasonLength = "The response was cut off because it reached the output token limit.",
      .FinishReasonContentFilter = "The response was stopped by the provider's content filter.",
      .FinishReasonRepetition = "The response was stopped because the model kept repeating itself.",
      .StreamInterruptedIdleTimeout = "The model stream went silent for too long and was stopped.",
      .StreamInterruptedPrematureEOF = "The model stream ended before the response was complete.",
      .StreamInterruptedConnectionReset = "The connection to the model was reset during the response.",
      .ToolOutputTruncatedFmt = "tool output truncated: %d of %d bytes elided",
      // Reads and context recovery.
      .IncompleteReadFinishBlocked = "Tarnwick refused to finish because a file read still has unread content.",
      .ReadContinuationRequired = "A file read is incomplete; continue reading the remaining ranges before finishing.",
      .IncompleteReadDetected = "An incomplete file read was detected.",
      .ReadStrategyRequired = "The file is too large to read at once; choose a narrower range or search it.",
      .ReadStrategyProgress = "Reading the file in parts…",
      .ReadStrategyResolved = "The file read is complete.",
      .ReadLocalSafetyPaged = "The file was read in pages to stay within local safety limits.",
      .ReadCompleted = "read complete",
      .ReadRestrictedStrategyFmt = "reading %s is restricted; read a narrower range",
      .ContextRecoveryAdjustBudget =
          "The request did not fit the context window; retrying with a smaller output budget.",
      .PromptTruncatedByServerNotice =
          "The provider truncated the prompt to fit its context window; earlier content may be missing.",
      .ContextRecoveryCompacted = "The context was compacted to recover from a context-window overflow.",
      // Planner and capability proxy.
      .PlannerFallback = "The planner model was unavailable; continuing with the executor alone.",
      .PlannerSafetyFallback = "The planner's output failed a safety check; continuing with the executor alone.",
      .PlannerPlanAwaitingApproval = "The plan is waiting for your approval.",
      .PlannerPlanNotApproved = "The plan was not approved; nothing was executed.",
      .PlannerPlanOnly = "Plan-only mode: the plan was produced without executing it.",
      .CapabilityProxyFmt = "using capability %s",
      // Completion receipts.
      .ReceiptVerified = "nothing left unverified",
      .ReceiptGapsHeader = "not verified:",
      .ReceiptRisksHeader = "declared risks:",
      .ReceiptMore = "and %d more",
      .ReceiptGapKinds =
          {
              {"unbacked_claim", "claimed but unsupported"},
              {"unproven_criterion", "criterion without proof"},
              {"missing_check", "expected check never passed"},
              {"failed_verification", "verification failed"},
              {"stale_verification", "verified before the last change"},
              {"unverified_change", "changed with nothing verifying it"},
              {"unreviewed_change", "changed, never looked at again"},
              {"declared_unverified", "declared unverified"},
          },
      // Resume and rename.
      .NoSessionToResume = "no saved session to resume — start a new one with `tarnwick`",
      .RecoveredDamagedLogFmt =
          "this session's log was damaged: recovered %d turn(s); %d turn(s) lost or cut short; the damaged part is "
          "kept in %s",
      .RecoveredShortLogFmt =
          "this session's log ends before commits it had saved: recovered %d turn(s); later ones are lost",
      .UnsavedTurnsFmt = "the disk was full, so these turns were not saved and their answers are lost: %s",
      .UnsavedTurnFmt = "turn %d",
      .RecoveryRequiredHint =
          "this session could not save its last turn and takes no more turns: start a new "
          "session (/new in the chat; a run without --continue or --resume)",
      .ResumeRequiresTTY = "--resume needs an interactive terminal; pass --continue for the most recent session",
      .AmbiguousResumeHint = "run again with `--resume <id>` using one of the ids above",
      .PickSessionLabel = "Resume which session?",
      .ResumeBusy = "finish or cancel the current turn before resuming",
      .ResumeBadIndexFmt = "pick a session 1–%d (run /resume to list)",
      .ResumeAlreadyActive = "already in that session",
      .ResumedTitle = "resumed session",
      .RenameUsage = "usage: /rename <new title>  or  /rename <n> <new title>",
      .RenameNoSession = "no active session to rename",
      .RenameDoneFmt = "session renamed to %q",
      .ResumePickTitle = "Resume a saved session",
      .ResumePickHint = "↑/↓ move · Enter resume · Esc cancel",
      // Chat status, turn phases, read status and subagent progress.
      .ChatThinking = "thinking…",
      .ChatThoughtForFmt = "thought for %ds",
      .ChatStatusThinkingFmt = "%s thinking… (%ds · Esc cancels)",
      .TurnPhaseWorking = "working",
      .ReadStatusReadingFmt = "reading %s",
      .ReadStatusCoveredFmt = "reading %s · lines %s",
      .ReadStatusDoneFmt = "read %s · lines %s",
      .ReadStatusPausedFmt = "read paused: %s",
      .ReadStatusRecovery =
          "remaining content could not be verified within the reading budget; inspect a smaller range or continue independent work; full review is incomplete",
      .TurnPhaseChecking = "checking",
      .TurnPhaseVerifying = "verifying",
      .TurnPhaseReviewing = "reviewing",
      .CompletionSummaryBlocked = "This turn is blocked; review the changes for details.",
      .CompletionSummaryNeedsAttention = "This turn still has verification or review gaps.",
      .ChatToolWorkingFmt = "%s working · %ds",
      .ChatSubagentPhaseQueued = "queued",
      .ChatSubagentPhaseRunning = "running",
      .ChatSubagentPhaseReasoning = "reasoning",
      .ChatSubagentPhaseResponding = "responding",
      .ChatSubagentPhaseTool = "using tools",
      .ChatSubagentPhaseRetrying = "retrying",
      .ChatSubagentPhaseCompleted = "completed",
      .ChatSubagentPhaseFailed = "failed",
      .ChatSubagentPhaseCancelled = "cancelled",
      .ChatSubagentProgressFmt = "%s · %ds · %ds ago",
      .ChatSubagentProgressDoneFmt = "%s · %ds",
      .ChatSubagentPreviewLabel = "▎",
      .ChatStatusRetryingFmt = "%s retrying (%d/%d)… (Esc cancels)",
      .ChatStatusCancellingFmt = "%s stopping… (%ds · Ctrl+C exits)",
      .ChatStatusIdle = "ready",
      .ChatStatusCycleHint = "Shift+Tab cycles read-only / workspace / YOLO / plan · Ctrl+Y toggles YOLO",
      .ChatStatusCycleHintCompact = "Shift+Tab read-only/workspace/YOLO/plan · Ctrl+Y YOLO",
      .ChatTurnReceiptLabel = "TURN",
      // Price bands and status-bar labels.
      .RateBandPeak = "peak",
      .RateBandOffPeak = "off-peak",
      .RateBandMixed = "mixed rates",
      .ChatStatusModelLabel = "MODEL",
      .ChatStatusEffortLabel = "EFFORT",
      .ChatStatusPresetLabel = "PRESET",
      .ChatStatusCacheLabel = "CACHE",
      .ChatStatusContextLabel = "CTX",
      .ChatStatusCompactLabel = "COMPACT",
      .ChatStatusJobsLabel = "JOBS",
      .ChatStatusBalanceLabel = "BAL",
      .ChatStatusCostLabel = "COST",
      .ChatStatusCacheNowFmt = "turn hit %s",
      .ChatStatusCacheAvgFmt = "avg %s",
      .ChatStatusGoalLabel = "GOAL",
      .ChatStatusGoalRoundsFmt = "round %d/%d",
      .ChatStatusGoalRoundFmt = "round %d",
      .ChatStatusGoalTokensFmt = "%s/%s tok",
      .ChatStatusGoalTokenFmt = "%s tok",
      // Approvals, permissions and write access.
      .ChatStatusPlanApproval =
          "1 execute · 2 revise · 3 exit without executing · n/Esc keeps planning · PgUp/PgDn/Ctrl+Home/End scrolls",
      .PlanApprovalPrompt = "Plan ready above — choose what to do next",
      .PlanApprovalChoices =
          "1. Start execution\n"
          "2. Revise plan (keep planning)\n"
          "3. Exit without executing\n"
          "Choose [1/2/3] (y starts; n/Esc keeps planning)",
      .ChatStatusToolApproval = "1 allow once · 2 allow for this session · 3 deny · n/Esc deny · Ctrl-C cancels turn",
      .ApprovalStrayKeyHint = "Not a shortcut: choose with ↑/↓ and Enter, or press 1/2/3 (y/a/n)",
      .ApprovalConfirmSessionFmt = "Press %s again to allow for the rest of this session · any other key goes back",
      .FullAccessConfirm =
          "Switch to full access? Commands will run without the sandbox · y confirms · any other key cancels",
      .FullAccessCycleConfirm =
          "Switch to full access? Commands will run without the sandbox · y confirms · n or "
          "Shift+Tab goes on to plan mode · any other key cancels",
      .PlanModeOn = "plan mode on — the model plans without changing files; Shift+Tab leaves it",
      .PlanModeAlreadyOn = "already in plan mode — Shift+Tab leaves it",
      .ToolApprovalPromptFmt = "Permission required\n\nWill call tool %s%s.\n%s\n%s",
      .ToolApprovalChoices = "1. Allow once\n2. Allow %s for this session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
      .BashPrefixChoices = "1. Allow once\n2. Allow %s for this session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
      .PlanModeReadOnlyCommandChoices =
          "1. Allow once\n"
          "2. Trust this read-only command for this session\n"
          "3. Deny\n"
          "Choose [1/2/3] (y/a/n also work)",
      .FreshHumanApprovalChoices = "1. Allow once\n2. Deny\nChoose [1/2] (y/n also work)",
      .RecoveryPlanChangeChoices = "1. Approve the plan change\n2. Keep the current plan\nChoose [1/2] (y/n also work)",
      .RecoveryTaskGrantChoices = "1. Grant for this task\n2. Deny\nChoose [1/2] (y/n also work)",
      .SandboxEscapeApprovalChoices =
          "1. Allow once\n2. Use real environment for this session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
      .ApprovalNeededFmt = "approval needed: %s",
      .ApprovalNeededWithSubjectFmt = "approval needed: %s %s",
      .ToolApprovalSourceFmt = "Source: %s",
      .ToolApprovalBuiltIn = "built-in tool",
      .ToolApprovalImageUse = "It will read provided image input for image understanding.",
      .ApprovalToolLabelBash = "bash",
      .ApprovalToolLabelEditFile = "edit file",
      .ApprovalToolLabelWriteFile = "write file",
      .ApprovalToolLabelMultiEdit = "multi edit",
      .ApprovalToolLabelMoveFile = "move file",
      .ApprovalToolLabelWebFetch = "web fetch",
      .ApprovalToolLabelRunSkill = "run skill",
      .ApprovalToolLabelRemember = "remember",
      .ApprovalToolLabelForget = "forget",
      .ApprovalToolLabelSandboxEscape = "bash sandbox escape",
      .ApprovalToolLabelPlanModeReadOnly = "plan-mode read-only command",
      .MemoryApprovalSaveUpdate = "save or update memory",
      .MemoryApprovalBodyLabel = "Memory content:",
      .MemoryApprovalArchiveFmt = "archive memory %s",
      .PlanModeBashTrustSubjectFmt = "run read-only command in plan mode: %s",
      .PlanModeBashTrustReason = "Plan mode only runs commands you trust as read-only.",
      .PlanModeBashTrustDeclined = "command not trusted; plan mode stays read-only",
      .SandboxEscapeSubjectFallback = "a command outside the sandbox",
      .SandboxEscapeSubjectPrefix = "run outside the sandbox: ",
      .SandboxEscapeWrapReason = "The command could not run inside the sandbox.",
      .SandboxEscapeRuntimeReason = "The command failed inside the sandbox and needs the real environment.",
      .SandboxEscapeDeclined = "sandbox escape declined; the command stays confined",
      .ApprovalToolLabelConfigWrite = "Tarnwick config write",
      .ConfigWriteSubjectPrefix = "write Tarnwick configuration: ",
      .ConfigWriteReason = "This changes Tarnwick's own configuration.",
      .ConfigWriteDeclined = "configuration write declined",
      .ConfigWriteApprovalChoices =
          "1. Allow once\n2. Allow for this session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
      .InstallApprovalTitle = "Install programs that run on this machine outside the sandbox?",
      .InstallApprovalProgram = "program",
      .InstallApprovalArguments = "arguments",
      .InstallApprovalNoArguments = "(none)",
      .InstallApprovalSource = "source",
      .InstallApprovalScope = "scope",
      .WriteAccessApprovalChoices =
          "1. Allow once\n2. Allow this scope for the session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
      .WriteAccessHomeWarning =
          "This grants write access to your entire home directory. Tarnwick session and runtime-state files stay protected.",
      .WriteAccessMergedPermissionHint = "This choice also authorizes the current matching tool operation.",
      .WriteAccessProjectHint =
          "Adding to the project writes [sandbox].allow_write (and the matching permission rule if needed) in this workspace's tarnwick.toml.",
      .PermissionSavedFmt = "permission saved: %s",
      .PermissionAlreadyAllowedFmt = "already allowed: %s",
      .PermissionSaveFailedFmt = "could not save permission: %v",
      // Diff folding, questions and elicitation.
      .DiffFoldedFmt = "… +%d more lines",
      .DiffFoldEnabledFmt = "diff folded to %d lines (/diff-fold to expand)",
      .DiffFoldDisabled = "diff expanded — showing all lines (/diff-fold to fold)",
      .AskTypeSomething = "Type something else",
      .AskTypingHint = "type below, Enter to confirm",
      .AskChatInstead = "None — just chat",
      .ChatStatusQuestion = "↑/↓ move · number to pick · space multi · Enter confirm · ←/→ switch · Esc cancel",
      .StatusResumePicker = "↑/↓ move · Enter resume · Esc cancel",
      .AskSubmitTitle = "Submit answers",
      .AskUnanswered = "(unanswered)",
      .AskSubmitHint = "Enter submits · ← returns to edit",
      .ElicitURLHint = "o opens the link · Enter accepts · d declines · Esc cancels",
      .ElicitConfirmOnly = "Confirm with Enter; d declines; Esc cancels.",
      .ElicitUnanswered = "(unanswered)",
      .ElicitSubmit = "Submit",
      .ElicitSubmitHint = "Enter edits the field · tab advances · on Submit: Enter accepts, d declines, Esc cancels",
      // Settings screens (output style, theme, language, currency, runtime refresh).
      .OutputStyleNone = "no output styles available",
      .ThemeHeader = "themes:",
      .ThemeHint = "switch with /theme <auto|light|dark|style>",
      .ThemeChangedFmt = "theme switched to %s / %s",
      .ThemeUnknownFmt = "unknown theme %q",
      .LanguageHeader = "languages:",
      .LanguageHint = "switch with /language <auto|en|zh>",
      .LanguageChangedFmt = "language set to %s (resolved: %s)",
      .CurrencyHeader = "fee display currency:",
      .CurrencyHint = "switch with /currency <auto|CNY|USD>",
      .CurrencyChangedFmt = "fee display currency set to %s (resolved: %s)",
      .RuntimeRefreshBusy = "finish or cancel active work and stop background jobs before changing this setting",
      .RuntimeRefreshUnavailable = "runtime refresh is unavailable in this session",
      // Compaction.
      .CompactionWorking = "compacting conversation…",
      .CompactionTitle = "Context compacted",
      .CompactionUnit = "messages",
      .CompactionAuto = "auto",
      .CompactionManual = "manual",
      .CompactionStopping = "stopping compaction…",
      .CompactionSaving = "saving compaction result…",
      .CompactionNoHistory = "No history to compact",
      .CompactionStopped = "Compaction stopped",
      .CompactionStoppedPartial = "Compaction stopped; part of the context was compacted",
      .CompactionRecoveryRequired = "Compaction needs recovery",
      .CompactionInterrupted = "The previous compaction was interrupted",
      .CompactionEstimatedTokens = "estimated tokens",
      // Extensions, slash commands, clipboard, mouse and shell mode.
      .ExtFormFieldsHint = "fields are collected through the usual prompts",
      .ExtRunActionFmt = "run %s",
      .SlashCompactFailed = "compaction failed",
      .SlashNewDone = "new session started — previous transcript saved",
      .SlashNewFailed = "could not start a new session",
      .SlashClearPrompt = "Clear current context without saving?",
      .SlashClearDone = "current context cleared",
      .SlashClearFailed = "could not clear current context",
      .SlashClsDone = "screen cleared",
      .SlashTodoCleared = "task list dismissed",
      .SlashUnknown = "unknown command",
      .SlashUnknownSentAsMessage = "sent as a regular message",
      .SlashPromptEmpty = "the MCP prompt returned no content to send",
      .SlashMCPNone = "no MCP servers configured — add a [[plugins]] entry in tarnwick.toml",
      .CtrlCQuitHint = "press Ctrl+C again to quit",
      .CompHintSlash = "↑/↓ move · Tab/Enter select · Esc close",
      .CompHintFile = "↑/↓ move · Tab/Enter open folder or pick file · Esc close",
      .MouseCopiedHint = "copied to clipboard",
      .ClipboardCopyOSC52Hint = "copy sent via OSC 52 — terminal permission may be required",
      .ClipboardCopyFallbackHint = "native clipboard unavailable — copy sent via OSC 52",
      .ClipboardTextPasteRemoteHint =
          "mouse paste cannot read your local clipboard or PRIMARY selection over SSH — use the terminal paste shortcut or /mouse",
      .ClipboardTextPasteFailedFmt = "paste text failed: %v",
      .ClipboardImagePastingHint = "Pasting image…",
      .ClipboardPasteEmptyNotice = "clipboard holds no pasteable text or supported image (PNG/JPEG/GIF/WebP)",
      .ClipboardImagePasteFailedFmt = "paste image failed: %v",
      .MouseCaptureOnHint = "mouse capture on — in-app drag-select/scrollbar/wheel active",
      .MouseCaptureOffHint = "mouse capture off — your terminal now handles selection and right-click",
      .MouseCaptureTag = "native mouse",
      .ShellExecEmpty = "usage: !<command>  (e.g. !ls -la)",
      .ShellExecFailedFmt = "shell command failed: %v",
      .ShellExecTimeoutFmt = "shell command timed out after %s",
      .ShellModeHint = "Enter runs shell · Esc cancels · click output to expand",
      // Slash-command descriptions and results.
      .CmdNew = "start new session; save transcript",
      .CmdClear = "discard current context",
      .CmdCls = "clear screen only (keep LLM context)",
      .CmdCompact = "compact context",
      .CmdContinueChecks = "continue the remaining verification checks",
      .CmdContext = "show context window, thresholds, and last maintenance",
      .CmdRewind = "rewind to an earlier turn",
      .CmdPlan = "plan mode: explore and plan without changing files",
      .CmdTree = "show conversation branches",
      .CmdBranch = "create a conversation branch",
      .CmdSwitchBranch = "switch conversation branch",
      .CmdResume = "resume a saved session",
      .CmdRename = "rename a session",
      .CmdModel = "switch model",
      .CmdStatus = "show session status",
      .CmdPreset = "list agent persona/tool presets or select one before the first turn",
      .CmdWorkMode = "switch the work mode (standard or delivery)",
      .CmdDocs = "search version-matched embedded documentation",
      .CmdMemory = "inspect instructions, memory, and recovery",
      .CmdGoal = "set or clear the active goal",
      .CmdRemember = "save a memory note",
      .CmdForget = "archive a saved memory",
      .CmdMcp = "MCP servers",
      .CmdHooks = "manage hooks",
      .CmdPlugins = "manage plugin packages",
      .CmdPasteImage = "paste clipboard image",
      .CmdOutputStyle = "list output styles",
      .CmdTheme = "switch CLI theme",
      .CmdLanguage = "switch CLI language",
      .CmdCurrency = "switch fee display currency",
      .CmdSkill = "manage skills",
      .CmdVerbose = "toggle thinking text",
      .CmdReloadCmd = "reload custom commands",
      .CmdReload = "reload the agent runtime (tools, skills, commands, hooks, providers) keeping this session",
      .CmdDiffFold = "toggle diff fold/expand",
      .CmdSandbox = "show sandbox status",
      .CmdEffort = "set reasoning effort",
      .CmdMouse = "toggle in-app mouse capture (off = native terminal selection/right-click)",
      .CmdReasonLang = "set visible reasoning language",
      .CmdHelp = "list commands",
      .CmdTodo = "dismiss the task list",
      .CmdQuit = "exit the session",
      .CmdCopy = "pick a response to copy to clipboard",
      .CmdExport = "export session as markdown",
      .SlashCopyDone = "copied response to clipboard",
      .SlashCopyEmpty = "no assistant response to copy",
      .SlashCopyListHeader = "pick a response to copy:",
      .SlashExportDoneFmt = "session exported to %s",
      .SlashExportEmpty = "no messages to export",
      .SlashExportFailed = "export failed",
      // Slash-command argument hints.
      .ArgSkillShow = "show a skill's details",
      .ArgSkillNew = "create a new skill",
      .ArgSkillPaths = "list skill search paths",
      .ArgMcpAdd = "add an MCP server",
      .ArgMcpRemove = "remove an MCP server",
      .ArgMcpConnected = "connected",
      .ArgHooksList = "list configured hooks",
      .ArgModelCurrent = "current",
      .ArgEffortAuto = "let the model decide",
      .ArgEffortLow = "low reasoning effort",
      .ArgEffortMedium = "medium reasoning effort",
      .ArgEffortHigh = "high reasoning effort",
      .ArgEffortXHigh = "extra-high reasoning effort",
      .ArgEffortMax = "maximum reasoning effort",
      .ArgPresetStandard = "standard agent preset",
      .ArgPresetDelivery = "delivery preset: plan, build and verify",
      .ArgThemeCurrent = "current",
      .ArgLanguageAuto = "auto-detect from TARNWICK_LANG / locale",
      .ArgLanguageEn = "English",
      .ArgLanguageZh = "中文",
      // Lists, memory, goals, models, runtime and presets.
      .ListModelsHeaderFmt = "models (%s):",
      .ListModelsHint = "switch with /model <name>",
      .ListMemorySaved = "saved memories",
      .ListMemoryArchived = "archived memories",
      .ListMemoryNone = "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md",
      .ListSkillsHeaderFmt = "skills (%d):",
      .ListSkillsNone = "no skills found",
      .ListHooksHeaderFmt = "hooks (%d):",
      .ListHooksNone = "no hooks configured",
      .ListMcpHeader = "MCP servers:",
      .ListMcpNone = "no MCP servers configured",
      .MemoryEditHint = "edit doc files or use “/remember <note>”; doc edits apply next session",
      .ForgetUsage = "usage: /forget <name> — the slug shown under “saved memories” in /memory",
      .ForgetDoneFmt = "forgot and archived memory: %s",
      .QuickRememberEmpty = "nothing to remember",
      .QuickRememberDoneFmt = "remembered → %s",
      .GoalEmpty = "goal: none — set one with /goal <objective>",
      .GoalCurrentFmt = "goal: %s",
      .GoalSetFmt = "goal set → %s",
      .GoalCleared = "goal cleared",
      .GoalNotRunning = "no running goal to pause",
      .GoalNotPaused = "no paused or blocked goal to resume",
      .GoalPaused = "goal paused",
      .GoalPausedReason = "paused reason",
      .GoalPausedFmt = "goal is paused (%s) — use /goal resume to continue",
      .GoalCompleteHint = "goal is complete — set a new one with /goal <objective>",
      .GoalRuntimeFmt = "runtime: turns %d · requests %d · tokens %d · work time %s",
      .GoalRuntimeLastReason = "last reason",
      .ModelSwitchUnavailable = "model switching is unavailable in this session",
      .ModelSwitchBusy = "finish or cancel active work and stop background jobs before switching models",
      .ModelAlreadyOnFmt = "already on %s",
      .ModelSwitchingFmt = "switching to %s…",
      .ModelSwitchedFmt = "switched to %s (conversation carried over; prompt cache resets)",
      .ModelListHeader = "available models:",
      .RuntimeSwitchPending = "wait for the current runtime switch to finish",
      .RuntimeReloadQueued = "reload queued — will run when the current work finishes",
      .RuntimeReloaded = "runtime reloaded",
      .RuntimeReloadedGenerationFmt = "runtime reloaded (generation %d)",
      .PresetUsage = "usage: /preset [list|current|select <id>]",
      .PresetUnavailable = "agent presets are unavailable in this session",
      .PresetCurrentFmt = "agent preset: %s",
      .PresetLocked = "agent preset is locked after the first turn; start a new session to select another preset",
      .PresetSelectedFmt = "agent preset selected: %s",
      .WorkModeUsage = "usage: /work-mode [standard|delivery]",
      .QualityFloorApplied = "quality floor applied: reasoning effort raised to the preset's minimum",
      // Rewind.
      .RewindNone = "nothing to rewind yet",
      .RewindCodeConversation = "Code + conversation",
      .RewindConversationOnly = "Conversation only",
      .RewindCodeOnly = "Code only",
      .RewindFork = "Fork",
      .RewindSummarizeFrom = "Compress after here (history kept)",
      .RewindSummarizeUpto = "Compress before here (history kept)",
      .RewindPickTitle = "⟲ Rewind — pick a turn",
      .RewindPickHint = "↑/↓ move · Enter choose · Esc close",
      .RewindRestoreTitleFmt = "⟲ Restore to turn %d ",
      .RewindApplyHint = "↑/↓ · Enter apply · Esc back",
      .RewindCoverageTitle = "⚠ Partial file coverage",
      .RewindCoverageWarningFmt = "%d coverage gap(s) mean some file changes may not be restored.",
      .RewindConfirmHint = "Enter/y confirm · Esc back",
      .RewindUnavailableFmt = "rewind unavailable: %s",
      .RewindEmpty = "(empty)",
      // Skill picker.
      .SkillPickerAvailableFmt = "%d available",
      .SkillPickerMatchingFmt = "%d matching · %d total",
      .SkillPickerHint = "↑↓ navigate · Space toggle · Enter save · / search · s sources · r rescan · Esc cancel",
      .SkillPickerDetailHint = "↑↓ navigate · Enter select · Space toggle · Esc back",
      .SkillPickerSearchEmpty = "No skills match your search",
      .SkillPickerSearchPlaceholder = "Search skills...",
      .SkillPickerSourceTitle = "Sources",
      .SkillPickerSourceActiveFmt = "%d active",
      .SkillPickerSourceHint = "↑↓ navigate · Enter skills · d diagnostics · s skills · r rescan · Esc close",
      .SkillPickerDiagHidden = "d show diagnostics",
      .SkillPickerDiagShown = "d hide diagnostics",
      .SkillPickerBuiltinSource = "builtin",
      .SkillPickerRescanned = "skills rescanned",
      .SkillsRefreshed = "skills refreshed — the conversation goes on with the new set",
      .SlashCommandOverSkillHint = "custom command, runs instead of the skill of this name",
      .SlashCommandOverSkillFmt = "/%s runs your custom command (%s), not the skill of this name",
      .SkillPickerNoSkills = "skills: none defined — invoke a built-in like /init, or author one with install_skill",
      .SkillPickerScopeProject = "project",
      .SkillPickerScopeCustom = "custom",
      .SkillPickerScopeGlobal = "global",
      .SkillPickerScopeBuiltin = "builtin",
      .SkillPickerSubagent = "subagent",
      .SkillPickerAvailableLabel = "on",
      .SkillPickerDisabledLabel = "off",
      .SkillPickerNoChanges = "Skills dialog dismissed: No changes",
      .SkillPickerSourceSkillsHint = "↑↓ navigate · Space toggle · Enter details · Esc sources",
      .SkillPickerSourceSkillsEmpty = "No skills in this source",
      .SkillPickerActionToggle = "Toggle enabled",
      .SkillPickerActionDelete = "Delete skill",
      .SkillPickerDeleteTitleFmt = "Delete skill /%s?",
      .SkillPickerDeleteConfirm = "Delete",
      .SkillPickerDeleteCancel = "Cancel",
      .SkillPickerDeleteHint = "Enter confirm · y delete · n/Esc cancel",
      .SkillPickerDeletedFmt = "deleted skill %s",
      .SkillPickerMoreAboveFmt = "↑ %d more above",
      .SkillPickerMoreBelowFmt = "↓ %d more below",
      .SkillPickerTokenFmt = "~%d tok",
      .SkillPickerDetailMetaFmt = "Scope: %s  Run as: %s",
      .SkillPickerSkillsUnit = "skills",
      .SkillPickerLinesUnit = "lines",
      .SkillPickerStatusLabel = "skill picker",
      .SkillPickerStatusOK = "ok",
      .SkillPickerStatusMissing = "missing",
      .SkillPickerStatusNotDir = "not-directory",
      .SkillPickerStatusUnreadable = "unreadable",
      // Setup and provider connections.
      .EnterAPIKeysHeader = "Enter API keys (leave blank to skip):",
      .WroteFileFmt = "Wrote %s",
      .SetupComplete = "Setup complete.",
      .SetupCancelled = "setup cancelled.",
      .TryHintFmt = "Try: %s",
      .NextHint =
          "Next: set your API key (run `tarnwick setup` or export DEEPSEEK_API_KEY=...), then run `tarnwick run \"your task\"`.",
      .ConfirmReconfigureFmt = "%s already exists. Reconfigure it?",
      .NotOverwritingFmt = "%s already exists; not overwriting",
      .SetupManagerTitle = "Provider configuration",
      .SetupAddOpenAI = "Add OpenAI-compatible provider",
      .SetupAddAnthropic = "Add Anthropic-compatible provider",
      .SetupProviderExistsFmt =
          "Provider %q already exists. Manage the existing provider to edit its models or settings.",
      .SetupSaveExit = "Save and exit",
      .SetupSaveExitDesc = "write staged changes",
      .SetupCancel = "Cancel",
      .SetupCancelDesc = "discard all staged changes",
      .SetupModelsUnit = "models",
      .SetupKeySet = "key set",
      .SetupKeyMissing = "key missing",
      .SetupDefaultBadge = "default",
      .SetupProviderActionsFmt = "Manage %s",
      .SetupEditProvider = "Edit provider",
      .SetupUpdateKey = "Update API key",
      .SetupTestRefresh = "Test connection / refresh models",
      .SetupSetDefault = "Set default model",
      .SetupRemoveProvider = "Remove provider",
      .SetupBack = "Back",
      .SetupPromptModels = "Models (comma-separated)",
      .SetupSharedKeyWarningFmt = "%s is also used by %s at %s. Share this credential?",
      .SetupKeyEnvTakenFmt =
          "%s is already used by provider %s; saving this key under it would replace that provider's key.",
      .SetupKeyEnvStoredFmt =
          "%s already holds a saved credential; saving this key under it would overwrite that value.",
      .SetupKeyEnvShellFmt =
          "%s is already set in the environment Tarnwick runs in; saving this key under it would override that value.",
      .SetupKeyEnvRetry = "Enter another name, or press Enter to let Tarnwick choose a private variable.",
      .SetupPromptAPIKeyFmt = "Enter new value for %s",
      .SetupSelectDefaultModel = "Select default model",
      .SetupConfirmRemoveFmt = "Remove provider %s?",
      .SetupSummaryTitle = "Pending changes:",
      .SetupSummaryAddedFmt = "Added: %s",
      .SetupSummaryEditedFmt = "Edited: %s",
      .SetupSummaryRemovedFmt = "Removed: %s",
      .SetupSummaryDefaultFmt = "Default model: %s",
      .SetupSummaryKeysFmt = "API keys updated: %d",
      .SetupSummaryNoChanges = "No changes",
      .SetupConfirmSave = "Save these changes?",
      .SetupConcurrentChangeFmt =
          "Configuration changed while setup was open (%s). No staged setup changes were saved; run setup again to review the latest configuration.",
      .FetchingModelsFmt = "Fetching models for %s...",
      .FetchModelsSuccessFmt = "Found %d models for %s",
      .FetchModelsFailedFmt = "Failed to fetch models for %s: %v",
      .FetchModelsUsingPresetsFmt = "Could not fetch models for %s; using the preset models",
      .SelectModelsLabel = "Select models to enable for %s",
      .CustomFetchEmpty = "/models returned an empty list — falling back to manual entry",
      .AnthropicFetchEmpty =
          "/models returned an empty list — Anthropic-compatible providers usually don't expose one, falling back to manual entry",
      .APIKeyAlreadySetFmt = "%s is already set. Keep it?",
      .APIKeyResetPromptFmt = "Enter a new value for %s (leave blank to keep the current one)",
      .InvalidAPIKeyEnvFmt =
          "%q is not a valid API Key variable name. Use letters, numbers, and underscores (for example, MY_PROVIDER_API_KEY); do not enter a model name.",
      .RepairedAPIKeyEnvFmt = "provider %s: replaced invalid API Key variable name %q with %q",
      .CustomProviderDesc = "Add third-party OpenAI compatible model",
      .CustomAddMethodLabel = "Add third-party OpenAI compatible model - Select add method",
      .CustomMethodManual = "Enter model name manually",
      .CustomMethodURL = "Fetch models from URL",
      .CustomPromptModel = "Enter model name",
      .CustomPromptBaseURL = "Enter Base URL",
      .CustomPromptKeyEnv = "API Key variable name (press Enter to let Tarnwick choose; not the model name)",
      .CustomPromptAPIKey = "Enter API Key",
      .CustomPromptWindow =
          "Context window in tokens (a value below the model's real window makes compaction fire early)",
      .CustomAddedFmt = "Added custom model: %s",
      .AnthropicProviderDesc = "Add third-party Anthropic compatible model",
      .AnthropicAddMethodLabel = "Add third-party Anthropic compatible model - Select add method",
      .AnthropicMethodManual = "Enter model name manually",
      .AnthropicMethodURL = "Fetch models from URL",
      .AnthropicPromptModel = "Enter model name",
      .AnthropicPromptBaseURL = "Enter Base URL",
      .AnthropicPromptKeyEnv = "API Key variable name (press Enter to let Tarnwick choose; not the model name)",
      .AnthropicPromptAPIKey = "Enter API Key",
      .AnthropicAddedFmt = "Added Anthropic compatible model: %s",
      .AnthropicFetchingModelsFmt = "Fetching models for %s...",
      .AnthropicFetchModelsSuccessFmt = "Found %d models for %s",
      .AnthropicFetchModelsFailedFmt = "Failed to fetch models for %s: %v",
      .AnthropicSelectModelsLabel = "Select models to enable for %s",
      // Command-line errors.
      .UnknownCommandFmt = "unknown command %q",
      .UsageRunHint = "usage: tarnwick -p [--model NAME] <task>",
      .ErrorPrefix = "error:",
      .ReconfigureOnUnknownModel = "Configured model is no longer available — re-running setup.",
      .WriteConfigErr = "write config:",
      .WriteEnvErr = "write .env:",
      // Provider errors.
      .ProviderErrBadRequest =
          "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — please report it if it persists.",
      .ProviderErrContextOverflowFmt =
          "This request exceeds the shared context window: prompt %d + completion %d = %d tokens, but the window is %d. Compact, retry with a smaller output cap, fork, or rewind, then send again.",
      .ProviderErrAuth =
          "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env or run `tarnwick setup`.",
      .ProviderErrAuthRejected =
          "Authentication failed (HTTP 401): the server rejected your API key. It may be wrong or expired, or the provider hit a transient auth/quota issue. Try again shortly, or check the key in .env / run `tarnwick setup`.",
      .ProviderErrModelFormatMismatch =
          "Model/API format mismatch: the server does not support this model on the selected provider route. This is not an invalid API key; choose a provider route that supports the model.",
      .ProviderErrOpenCodeGoGrokRoute = "For OpenCode Go, use the OpenCode Go Responses preset with `grok-4.5`.",
      .ProviderErrQuotaExhaustedFmt =
          "%s: provider credits or subscription quota exhausted (HTTP %d). Check your account allowance before continuing.",
      .ProviderErrReasonMissing = "The upstream rejected the request but did not provide a specific reason.",
      .ProviderErrStreamInterruptedFmt =
          "Model stream interrupted. The partial response was kept; send again when ready.\nDetails: %s",
      .ProviderErrDisconnectedFmt =
          "Model connection closed before completion. Check the provider or proxy before sending again.\nDetails: %s",
      .ProviderErrNonStreamingFmt =
          "The model endpoint answered with a complete page instead of a stream. Point request_url or base_url at a full API endpoint, not a gateway root, before sending again.\nDetails: %s",
      .SearchSourcesNotProvided = "Search completed; the provider did not supply usable structured sources.",
      .SearchModelUnavailable = "Web search is unavailable for the current model.",
      .ProtocolRecoveryLabel = "Recover from valid history",
      .ProviderErrInsufficientBalance =
          "Insufficient balance (HTTP 402): your account is out of credit. Top up your account, then retry.",
      .ProviderErrNotFound = "Request endpoint not found (HTTP 404). Check the API format and request address.",
      .ProviderErrUnprocessable =
          "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug — please report it if it persists.",
      .ProviderErrInputSensitive =
          "MiniMax rejected the input during content review (error 1026). The review may include conversation history and tool results; adjust the relevant content or start a new session with only the necessary context. Repeating the same request is unlikely to help.",
      .ProviderErrOutputSensitive =
          "MiniMax rejected the generated output during content review (error 1027). Adjust the request and try again, or use another provider if the rejection persists.",
      .ProviderErrRateLimited =
          "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Slow down or try again shortly.",
      .ProviderErrServer = "Server error (HTTP 500): the provider hit an internal fault. Please try again later.",
      .ProviderErrServerBusy = "Server busy (HTTP 503): the provider is overloaded. Please try again shortly.",
      .ProviderErrServerStatusFmt =
          "Server error (HTTP %d): the provider could not answer this request. Please try again shortly.",
      .ProviderErrWaitExhaustedFmt =
          "Tarnwick stopped waiting after %s: the provider stayed unreachable through every retry. Check your network, proxy, or the provider's status page, then send the message again.",
      // Selection lists and provider switching.
      .SelectOneHint = "(↑/↓ · Enter · q to cancel; / to search)",
      .SelectManyHint = "(↑/↓ · Space · Enter · q; / to search)",
      .SelectMoreAboveFmt = "  ↑ %d more above",
      .SelectMoreBelowFmt = "  ↓ %d more below",
      .SelectSearchHint = "/ to search · type to filter · Esc cancel search",
      .CmdProvider = "switch provider",
      .ProviderListHeader = "providers:",
      .ProviderAlreadyOnFmt = "already using provider %s",
      .ProviderUnknownFmt = "unknown provider %q",
      .ProviderPickLabel = "Select a model from %s",
      .ProviderNoModelsFmt = "provider %s has no configured models",
      // Upgrade.
      .UpgradeChecking = "Checking for updates…",
      .UpgradeDevBuild = "dev builds cannot self-update",
      .UpgradeFetchFailed = "failed to check for updates: %v",
      .UpgradeInvalidVersion = "the release version could not be read",
      .UpgradeAlreadyLatest = "Already on the latest version.",
      .UpgradeForcing = "Reinstalling the same version…",
      .UpgradeAvailableFmt = "Current: %s → Latest: %s",
      .UpgradeNoAssetFmt = "no binary found for %s",
      .UpgradeDownloadingFmt = "Downloading %s (%s)…",
      .UpgradeDownloadFailed = "download failed: %v",
      .UpgradeVerifying = "Verifying checksum…",
      .UpgradeChecksumFailed = "could not fetch checksum file: %v",
      .UpgradeChecksumMismatchFmt = "SHA256 mismatch: got %s, want %s",
      .UpgradeChecksumNotFoundFmt = "%s not found in SHA256SUMS",
      .UpgradeExtractFailed = "failed to extract binary: %v",
      .UpgradeApplying = "Replacing binary…",
      .UpgradeApplyFailed = "failed to apply update: %v",
      .UpgradeSuccessFmt = "Updated %s → %s",
      // Crash reports, usage statistics and command-line usage.
      .ReportNoPending = "No pending CLI crash reports.",
      .ReportHeaderFmt = "CLI crash report %s",
      .ReportCapturedFmt = "Captured: %s",
      .ReportPreviewOnlyFmt = "Preview only. Run `tarnwick report send %s` to send this report.",
      .ReportSendPrompt = "Send this sanitized report to the configured Tarnwick reporting service?",
      .ReportKept = "Report kept locally.",
      .ReportDeletedFmt = "Deleted CLI crash report %s.",
      .ReportSentFmt = "Sent CLI crash report %s.",
      .ReportConfigFailedFmt = "cannot load network configuration: %v",
      .ReportUploadFailedFmt = "report upload failed; the local report was kept: %v",
      .ReportSentDeleteFailedFmt = "report was sent but the local copy could not be deleted: %v",
      .ReportUsageBody =
          "Usage:\n"
          "  tarnwick report                 preview the newest local report and confirm sending\n"
          "  tarnwick report list            list local CLI crash reports\n"
          "  tarnwick report show [ID]       preview a report (newest when ID is omitted)\n"
          "  tarnwick report send [ID]       send a reviewed report and delete it after success\n"
          "  tarnwick report delete [ID]     delete a local report without sending\n",
      .CLITelemetryConsentNotice =
          "Tarnwick can send anonymous, content-free CLI usage statistics to the configured Tarnwick reporting service: a random install ID, version, OS, and fixed quality buckets. It never sends prompts, answers, code, paths, model or tool content, or environment variables. You can disable this later with `tarnwick config telemetry off`.",
      .CLITelemetryConsentPrompt = "Allow anonymous CLI usage statistics?",
      .CLITelemetryConsentInvalid = "Please answer y or n.",
      .CLITelemetryConsentSaveFailedFmt =
          "CLI telemetry remains disabled because the preference could not be saved: %v",
      .CLITelemetryConsentCleanupFailedFmt =
          "CLI telemetry is disabled, but pending statistics could not be deleted: %v",
      .UsageBody =
          "tarnwick — a config- and plugin-driven coding agent (multi-model)\n"
          "\n"
          "Usage:\n"
          "  tarnwick [--model NAME] [--preset ID] [-c|--continue] [-r|--resume [QUERY]] [--permission-mode MODE] [--effort LEVEL] [--add-dir PATH]  interactive session\n"
          "  tarnwick -p|--print [--model NAME] [-c|-r QUERY] [--output-format text|json|stream-json] [--allowed-tools RULES] [--add-dir PATH] <task>\n"
          "  tarnwick run [--model NAME] [--preset ID] [--max-steps N] [-c|--continue] [-r|--resume QUERY] [--copy] [--output-format FORMAT] <task>\n"
          "  tarnwick run --events-jsonl [--model NAME] <task>             emit redacted structured events as JSONL\n"
          "  tarnwick review [--base BRANCH] [--commit SHA] [--model NAME]  AI-powered code review on local diffs\n"
          "  tarnwick acp [--model NAME]                                   serve Agent Client Protocol over stdio (also: tarnwick --acp)\n"
          "  tarnwick setup [path]                                         interactive config wizard; writes tarnwick.toml (+ .env)\n"
          "  tarnwick config reasoning-language [auto|zh|en]               configure visible reasoning language\n"
          "  tarnwick config compact-ratio [--local] [30..85]              configure automatic compaction threshold\n"
          "  tarnwick config telemetry [auto|on|off]                       configure content-free CLI usage metrics\n"
          "  tarnwick report [list|show|send|delete] [ID]                  review and explicitly send local CLI crash reports\n"
          "  tarnwick mcp <add|remove|list|import>                         manage MCP servers (added to config.toml)\n"
          "  tarnwick preset <list|show|new|edit|copy|rm>                  manage agent persona/tool presets\n"
          "  tarnwick subagent <list|create|edit|delete|try|run>           manage and run isolated subagent profiles\n"
          "  tarnwick init                                                 show how to generate project memory (AGENTS.md)\n"
          "  tarnwick doctor [--json]                                      print redacted local diagnostics\n"
          "  tarnwick doctor session <branch-id> [--zip] [--out PATH]      export a session conflict diagnostic zip\n"
          "  tarnwick session list --json [--dir SESSION_DIR|--project-root PATH]  list redacted sessions for machine clients\n"
          "  tarnwick session show|status <machine-session-id> --json [--dir SESSION_DIR|--project-root PATH]  query one redacted session\n"
          "  tarnwick hook list|status --json [--project-root PATH]        inspect redacted hook state\n"
          "  tarnwick trust [--dir PATH] [--yes|--revoke]                  review and approve programs this project runs\n"
          "  tarnwick task list|show|status|events|stop|cancel|monitor|tmux --json [--dir PATH]\n"
          "                                                                inspect or control redacted tasks\n"
          "  tarnwick upgrade [--check] [--force]                          update to the latest official release (also: tarnwick update)\n"
          "  tarnwick completion bash|zsh|fish                             print a shell completion script to stdout\n"
          "  tarnwick version [--verbose|--json]                           print version (single line) or build metadata\n"
          "  tarnwick --version | -v                                       single-line version (script-safe)\n"
          "  tarnwick help\n"
          "\n"
          "Examples:\n"
          "  tarnwick\n"
          "  tarnwick --continue\n"
          "  tarnwick --resume \"auth refactor\"\n"
          "  tarnwick run \"fix the failing tests\"\n"
          "  tarnwick run --model deepseek-chat \"add usage notes to the README\"\n"
          "  tarnwick -p \"summarize this repository\" --output-format json\n"
          "  tarnwick subagent run reviewer \"review the last commit\"\n"
          "  git diff | tarnwick run \"review this diff\"\n"
          "  cat build.log | tarnwick -p \"explain this error\"\n"
          "\n"
          "Configuration:\n"
          "  flag > ./tarnwick.toml > <Tarnwick home>/config.toml > built-in defaults\n"
          "  api_key_env names each key; its value is read from <Tarnwick home>/.env, not from exported shell variables.\n"
          "  Run 'tarnwick setup' to scaffold a config; see README.md.\n",
  };
}

}  // namespace tw::i18n
