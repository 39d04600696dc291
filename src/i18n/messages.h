#pragma once

// The message catalogue: every text shown to a person that exists in both
// English and Chinese. The process holds one current catalogue; code that
// shows a text reads the field from Current() at the moment of use (never a
// copy taken earlier), so a change of language applies to every later text.
//
// For every field the English and the Chinese text hold the same
// placeholders in the same order ("%s" text, "%d" integer, "%v" an error's
// message, "%q" quoted text), so callers format either with the same
// arguments (tw::Sprintf). Fields whose names end in "Fmt" are formats, as
// are ReceiptMore, ToolApprovalChoices, BashPrefixChoices,
// SelectModelsLabel, AnthropicSelectModelsLabel, ProviderPickLabel and the
// Upgrade*Failed texts.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tw::i18n {

struct Messages {
  // Start-up and chat.
  std::string WelcomeTitleFmt;
  std::string NoConfigYet;
  std::string InitHint;
  std::string ChatTip;
  std::string TurnCancelled;

  // Recovery and steering notices of the agent loop.
  std::string InterruptedRecovery;
  std::string FinalReadinessRecovery;
  std::string ReadinessContinuing;
  std::string RecoveryPaused;
  std::string CompletionUncertain;
  std::string ReasoningReplayRepair;
  std::string ImageRequestRecovery;
  std::string ImageRequestFailed;
  std::string ExtensionRequestRecovery;
  std::string ExtensionBlockRecovery;
  std::string ContextLimitRecovery;
  std::string SessionSaveRecovery;
  std::string EmptyFinal;
  std::string ExecutorHandoff;
  std::string ToolBudget;
  std::string TaskBudget;
  std::string LoopGuard;
  std::string ProgressGuard;
  std::string OperationNeedsUser;
  std::string SoftBudgetConverge;
  std::string EvidenceNudge;
  std::string ReasoningGovernor;
  std::string UnappliedSteerFmt;

  // Finish reasons, stream interruptions and truncation.
  std::string FinishReasonLength;
  std::string FinishReasonContentFilter;
  std::string FinishReasonRepetition;
  std::string StreamInterruptedIdleTimeout;
  std::string StreamInterruptedPrematureEOF;
  std::string StreamInterruptedConnectionReset;
  std::string ToolOutputTruncatedFmt;

  // Reads and context recovery.
  std::string IncompleteReadFinishBlocked;
  std::string ReadContinuationRequired;
  std::string IncompleteReadDetected;
  std::string ReadStrategyRequired;
  std::string ReadStrategyProgress;
  std::string ReadStrategyResolved;
  std::string ReadLocalSafetyPaged;
  std::string ReadCompleted;
  std::string ReadRestrictedStrategyFmt;
  std::string ContextRecoveryAdjustBudget;
  std::string PromptTruncatedByServerNotice;
  std::string ContextRecoveryCompacted;

  // Planner and capability proxy.
  std::string PlannerFallback;
  std::string PlannerSafetyFallback;
  std::string PlannerPlanAwaitingApproval;
  std::string PlannerPlanNotApproved;
  std::string PlannerPlanOnly;
  std::string CapabilityProxyFmt;

  // Completion receipts.
  std::string ReceiptVerified;
  std::string ReceiptGapsHeader;
  std::string ReceiptRisksHeader;
  std::string ReceiptMore;
  // Gap kind of a completion receipt -> its label.
  std::map<std::string, std::string> ReceiptGapKinds;

  // Resume and rename.
  std::string NoSessionToResume;
  // A resumed session whose log had lost or damaged commits: the turns
  // recovered, and where the damaged part is kept.
  std::string RecoveredDamagedLogFmt;
  std::string RecoveredShortLogFmt;
  // A resumed session with turns the full disk refused: the list of them,
  // each as UnsavedTurnFmt with its number.
  std::string UnsavedTurnsFmt;
  std::string UnsavedTurnFmt;
  // A turn refused because the session's last turn could not be saved.
  std::string RecoveryRequiredHint;
  std::string ResumeRequiresTTY;
  std::string AmbiguousResumeHint;
  std::string PickSessionLabel;
  std::string ResumeBusy;
  std::string ResumeBadIndexFmt;
  std::string ResumeAlreadyActive;
  std::string ResumedTitle;
  std::string RenameUsage;
  std::string RenameNoSession;
  std::string RenameDoneFmt;
  std::string ResumePickTitle;
  std::string ResumePickHint;

  // Chat status, turn phases, read status and subagent progress.
  std::string ChatThinking;
  std::string ChatThoughtForFmt;
  std::string ChatStatusThinkingFmt;
  std::string TurnPhaseWorking;
  std::string ReadStatusReadingFmt;
  std::string ReadStatusCoveredFmt;
  std::string ReadStatusDoneFmt;
  std::string ReadStatusPausedFmt;
  std::string ReadStatusRecovery;
  std::string TurnPhaseChecking;
  std::string TurnPhaseVerifying;
  std::string TurnPhaseReviewing;
  std::string CompletionSummaryBlocked;
  std::string CompletionSummaryNeedsAttention;
  std::string ChatToolWorkingFmt;
  std::string ChatSubagentPhaseQueued;
  std::string ChatSubagentPhaseRunning;
  std::string ChatSubagentPhaseReasoning;
  std::string ChatSubagentPhaseResponding;
  std::string ChatSubagentPhaseTool;
  std::string ChatSubagentPhaseRetrying;
  std::string ChatSubagentPhaseCompleted;
  std::string ChatSubagentPhaseFailed;
  std::string ChatSubagentPhaseCancelled;
  std::string ChatSubagentProgressFmt;
  std::string ChatSubagentProgressDoneFmt;
  std::string ChatSubagentPreviewLabel;
  std::string ChatStatusRetryingFmt;
  std::string ChatStatusCancellingFmt;
  std::string ChatStatusIdle;
  std::string ChatStatusCycleHint;
  std::string ChatStatusCycleHintCompact;
  std::string ChatTurnReceiptLabel;

  // Price bands and status-bar labels.
  std::string RateBandPeak;
  std::string RateBandOffPeak;
  std::string RateBandMixed;
  std::string ChatStatusModelLabel;
  std::string ChatStatusEffortLabel;
  std::string ChatStatusPresetLabel;
  std::string ChatStatusCacheLabel;
  std::string ChatStatusContextLabel;
  std::string ChatStatusCompactLabel;
  std::string ChatStatusJobsLabel;
  std::string ChatStatusBalanceLabel;
  std::string ChatStatusCostLabel;
  std::string ChatStatusCacheNowFmt;
  std::string ChatStatusCacheAvgFmt;
  // The goal's progress against its limits while it runs: the label, the
  // rounds ("round %d/%d", or "round %d" without a limit) and the tokens
  // ("%s/%s tok", or "%s tok" without a budget).
  std::string ChatStatusGoalLabel;
  std::string ChatStatusGoalRoundsFmt;
  std::string ChatStatusGoalRoundFmt;
  std::string ChatStatusGoalTokensFmt;
  std::string ChatStatusGoalTokenFmt;

  // Approvals, permissions and write access.
  std::string ChatStatusPlanApproval;
  std::string PlanApprovalPrompt;
  std::string PlanApprovalChoices;
  std::string ChatStatusToolApproval;
  std::string ApprovalStrayKeyHint;
  std::string ApprovalConfirmSessionFmt;
  std::string FullAccessConfirm;
  std::string FullAccessCycleConfirm;
  std::string PlanModeOn;
  std::string PlanModeAlreadyOn;
  std::string ToolApprovalPromptFmt;
  std::string ToolApprovalChoices;
  std::string BashPrefixChoices;
  std::string PlanModeReadOnlyCommandChoices;
  std::string FreshHumanApprovalChoices;
  std::string RecoveryPlanChangeChoices;
  std::string RecoveryTaskGrantChoices;
  std::string SandboxEscapeApprovalChoices;
  std::string ApprovalNeededFmt;
  std::string ApprovalNeededWithSubjectFmt;
  std::string ToolApprovalSourceFmt;
  std::string ToolApprovalBuiltIn;
  std::string ToolApprovalImageUse;
  std::string ApprovalToolLabelBash;
  std::string ApprovalToolLabelEditFile;
  std::string ApprovalToolLabelWriteFile;
  std::string ApprovalToolLabelMultiEdit;
  std::string ApprovalToolLabelMoveFile;
  std::string ApprovalToolLabelWebFetch;
  std::string ApprovalToolLabelRunSkill;
  std::string ApprovalToolLabelRemember;
  std::string ApprovalToolLabelForget;
  std::string ApprovalToolLabelSandboxEscape;
  std::string ApprovalToolLabelPlanModeReadOnly;
  std::string MemoryApprovalSaveUpdate;
  std::string MemoryApprovalBodyLabel;
  std::string MemoryApprovalArchiveFmt;
  std::string PlanModeBashTrustSubjectFmt;
  std::string PlanModeBashTrustReason;
  std::string PlanModeBashTrustDeclined;
  std::string SandboxEscapeSubjectFallback;
  std::string SandboxEscapeSubjectPrefix;
  std::string SandboxEscapeWrapReason;
  std::string SandboxEscapeRuntimeReason;
  std::string SandboxEscapeDeclined;
  std::string ApprovalToolLabelConfigWrite;
  std::string ConfigWriteSubjectPrefix;
  std::string ConfigWriteReason;
  std::string ConfigWriteDeclined;
  std::string ConfigWriteApprovalChoices;
  std::string InstallApprovalTitle;
  std::string InstallApprovalProgram;
  std::string InstallApprovalArguments;
  std::string InstallApprovalNoArguments;
  std::string InstallApprovalSource;
  std::string InstallApprovalScope;
  std::string WriteAccessApprovalChoices;
  std::string WriteAccessHomeWarning;
  std::string WriteAccessMergedPermissionHint;
  std::string WriteAccessProjectHint;
  std::string PermissionSavedFmt;
  std::string PermissionAlreadyAllowedFmt;
  std::string PermissionSaveFailedFmt;

  // Diff folding, questions and elicitation.
  std::string DiffFoldedFmt;
  std::string DiffFoldEnabledFmt;
  std::string DiffFoldDisabled;
  std::string AskTypeSomething;
  std::string AskTypingHint;
  std::string AskChatInstead;
  std::string ChatStatusQuestion;
  std::string StatusResumePicker;
  std::string AskSubmitTitle;
  std::string AskUnanswered;
  std::string AskSubmitHint;
  std::string ElicitURLHint;
  std::string ElicitConfirmOnly;
  std::string ElicitUnanswered;
  std::string ElicitSubmit;
  std::string ElicitSubmitHint;

  // Settings screens (output style, theme, language, currency, runtime refresh).
  std::string OutputStyleNone;
  std::string ThemeHeader;
  std::string ThemeHint;
  std::string ThemeChangedFmt;
  std::string ThemeUnknownFmt;
  std::string LanguageHeader;
  std::string LanguageHint;
  std::string LanguageChangedFmt;
  std::string CurrencyHeader;
  std::string CurrencyHint;
  std::string CurrencyChangedFmt;
  std::string RuntimeRefreshBusy;
  std::string RuntimeRefreshUnavailable;

  // Compaction.
  std::string CompactionWorking;
  std::string CompactionTitle;
  std::string CompactionUnit;
  std::string CompactionAuto;
  std::string CompactionManual;
  std::string CompactionStopping;
  std::string CompactionSaving;
  std::string CompactionNoHistory;
  std::string CompactionStopped;
  std::string CompactionStoppedPartial;
  std::string CompactionRecoveryRequired;
  std::string CompactionInterrupted;
  std::string CompactionEstimatedTokens;

  // Extensions, slash commands, clipboard, mouse and shell mode.
  std::string ExtFormFieldsHint;
  std::string ExtRunActionFmt;
  std::string SlashCompactFailed;
  std::string SlashNewDone;
  std::string SlashNewFailed;
  std::string SlashClearPrompt;
  std::string SlashClearDone;
  std::string SlashClearFailed;
  std::string SlashClsDone;
  std::string SlashTodoCleared;
  std::string SlashUnknown;
  std::string SlashUnknownSentAsMessage;
  std::string SlashPromptEmpty;
  std::string SlashMCPNone;
  std::string CtrlCQuitHint;
  std::string CompHintSlash;
  std::string CompHintFile;
  std::string MouseCopiedHint;
  std::string ClipboardCopyOSC52Hint;
  std::string ClipboardCopyFallbackHint;
  std::string ClipboardTextPasteRemoteHint;
  std::string ClipboardTextPasteFailedFmt;
  std::string ClipboardImagePastingHint;
  std::string ClipboardPasteEmptyNotice;
  std::string ClipboardImagePasteFailedFmt;
  std::string MouseCaptureOnHint;
  std::string MouseCaptureOffHint;
  std::string MouseCaptureTag;
  std::string ShellExecEmpty;
  std::string ShellExecFailedFmt;
  std::string ShellExecTimeoutFmt;
  std::string ShellModeHint;

  // Slash-command descriptions and results.
  std::string CmdNew;
  std::string CmdClear;
  std::string CmdCls;
  std::string CmdCompact;
  std::string CmdContinueChecks;
  std::string CmdContext;
  std::string CmdRewind;
  std::string CmdPlan;
  std::string CmdTree;
  std::string CmdBranch;
  std::string CmdSwitchBranch;
  std::string CmdResume;
  std::string CmdRename;
  std::string CmdModel;
  std::string CmdStatus;
  std::string CmdPreset;
  std::string CmdWorkMode;
  std::string CmdDocs;
  std::string CmdMemory;
  std::string CmdGoal;
  std::string CmdRemember;
  std::string CmdForget;
  std::string CmdMcp;
  std::string CmdHooks;
  std::string CmdPlugins;
  std::string CmdPasteImage;
  std::string CmdOutputStyle;
  std::string CmdTheme;
  std::string CmdLanguage;
  std::string CmdCurrency;
  std::string CmdSkill;
  std::string CmdVerbose;
  std::string CmdReloadCmd;
  std::string CmdReload;
  std::string CmdDiffFold;
  std::string CmdSandbox;
  std::string CmdEffort;
  std::string CmdMouse;
  std::string CmdReasonLang;
  std::string CmdHelp;
  std::string CmdTodo;
  std::string CmdQuit;
  std::string CmdCopy;
  std::string CmdExport;
  std::string SlashCopyDone;
  std::string SlashCopyEmpty;
  std::string SlashCopyListHeader;
  std::string SlashExportDoneFmt;
  std::string SlashExportEmpty;
  std::string SlashExportFailed;

  // Slash-command argument hints.
  std::string ArgSkillShow;
  std::string ArgSkillNew;
  std::string ArgSkillPaths;
  std::string ArgMcpAdd;
  std::string ArgMcpRemove;
  std::string ArgMcpConnected;
  std::string ArgHooksList;
  std::string ArgModelCurrent;
  std::string ArgEffortAuto;
  std::string ArgEffortLow;
  std::string ArgEffortMedium;
  std::string ArgEffortHigh;
  std::string ArgEffortXHigh;
  std::string ArgEffortMax;
  std::string ArgPresetStandard;
  std::string ArgPresetDelivery;
  std::string ArgThemeCurrent;
  std::string ArgLanguageAuto;
  std::string ArgLanguageEn;
  std::string ArgLanguageZh;

  // Lists, memory, goals, models, runtime and presets.
  std::string ListModelsHeaderFmt;
  std::string ListModelsHint;
  std::string ListMemorySaved;
  std::string ListMemoryArchived;
  std::string ListMemoryNone;
  std::string ListSkillsHeaderFmt;
  std::string ListSkillsNone;
  std::string ListHooksHeaderFmt;
  std::string ListHooksNone;
  std::string ListMcpHeader;
  std::string ListMcpNone;
  std::string MemoryEditHint;
  std::string ForgetUsage;
  std::string ForgetDoneFmt;
  std::string QuickRememberEmpty;
  std::string QuickRememberDoneFmt;
  std::string GoalEmpty;
  std::string GoalCurrentFmt;
  std::string GoalSetFmt;
  std::string GoalCleared;
  std::string GoalNotRunning;
  std::string GoalNotPaused;
  std::string GoalPaused;
  std::string GoalPausedReason;
  std::string GoalPausedFmt;
  std::string GoalCompleteHint;
  std::string GoalRuntimeFmt;
  std::string GoalRuntimeLastReason;
  std::string ModelSwitchUnavailable;
  std::string ModelSwitchBusy;
  std::string ModelAlreadyOnFmt;
  std::string ModelSwitchingFmt;
  std::string ModelSwitchedFmt;
  std::string ModelListHeader;
  std::string RuntimeSwitchPending;
  std::string RuntimeReloadQueued;
  std::string RuntimeReloaded;
  std::string RuntimeReloadedGenerationFmt;
  std::string PresetUsage;
  std::string PresetUnavailable;
  std::string PresetCurrentFmt;
  std::string PresetLocked;
  std::string PresetSelectedFmt;
  std::string WorkModeUsage;
  std::string QualityFloorApplied;

  // Rewind.
  std::string RewindNone;
  std::string RewindCodeConversation;
  std::string RewindConversationOnly;
  std::string RewindCodeOnly;
  std::string RewindFork;
  std::string RewindSummarizeFrom;
  std::string RewindSummarizeUpto;
  std::string RewindPickTitle;
  std::string RewindPickHint;
  std::string RewindRestoreTitleFmt;
  std::string RewindApplyHint;
  std::string RewindCoverageTitle;
  std::string RewindCoverageWarningFmt;
  std::string RewindConfirmHint;
  std::string RewindUnavailableFmt;
  std::string RewindEmpty;

  // Skill picker.
  std::string SkillPickerAvailableFmt;
  std::string SkillPickerMatchingFmt;
  std::string SkillPickerHint;
  std::string SkillPickerDetailHint;
  std::string SkillPickerSearchEmpty;
  std::string SkillPickerSearchPlaceholder;
  std::string SkillPickerSourceTitle;
  std::string SkillPickerSourceActiveFmt;
  std::string SkillPickerSourceHint;
  std::string SkillPickerDiagHidden;
  std::string SkillPickerDiagShown;
  std::string SkillPickerBuiltinSource;
  std::string SkillPickerRescanned;
  std::string SkillsRefreshed;
  std::string SlashCommandOverSkillHint;
  std::string SlashCommandOverSkillFmt;
  std::string SkillPickerNoSkills;
  std::string SkillPickerScopeProject;
  std::string SkillPickerScopeCustom;
  std::string SkillPickerScopeGlobal;
  std::string SkillPickerScopeBuiltin;
  std::string SkillPickerSubagent;
  std::string SkillPickerAvailableLabel;
  std::string SkillPickerDisabledLabel;
  std::string SkillPickerNoChanges;
  std::string SkillPickerSourceSkillsHint;
  std::string SkillPickerSourceSkillsEmpty;
  std::string SkillPickerActionToggle;
  std::string SkillPickerActionDelete;
  std::string SkillPickerDeleteTitleFmt;
  std::string SkillPickerDeleteConfirm;
  std::string SkillPickerDeleteCancel;
  std::string SkillPickerDeleteHint;
  std::string SkillPickerDeletedFmt;
  std::string SkillPickerMoreAboveFmt;
  std::string SkillPickerMoreBelowFmt;
  std::string SkillPickerTokenFmt;
  std::string SkillPickerDetailMetaFmt;
  std::string SkillPickerSkillsUnit;
  std::string SkillPickerLinesUnit;
  std::string SkillPickerStatusLabel;
  std::string SkillPickerStatusOK;
  std::string SkillPickerStatusMissing;
  std::string SkillPickerStatusNotDir;
  std::string SkillPickerStatusUnreadable;

  // Setup and provider connections.
  std::string EnterAPIKeysHeader;
  std::string WroteFileFmt;
  std::string SetupComplete;
  std::string SetupCancelled;
  std::string TryHintFmt;
  std::string NextHint;
  std::string ConfirmReconfigureFmt;
  std::string NotOverwritingFmt;
  std::string SetupManagerTitle;
  std::string SetupAddOpenAI;
  std::string SetupAddAnthropic;
  std::string SetupProviderExistsFmt;
  std::string SetupSaveExit;
  std::string SetupSaveExitDesc;
  std::string SetupCancel;
  std::string SetupCancelDesc;
  std::string SetupModelsUnit;
  std::string SetupKeySet;
  std::string SetupKeyMissing;
  std::string SetupDefaultBadge;
  std::string SetupProviderActionsFmt;
  std::string SetupEditProvider;
  std::string SetupUpdateKey;
  std::string SetupTestRefresh;
  std::string SetupSetDefault;
  std::string SetupRemoveProvider;
  std::string SetupBack;
  std::string SetupPromptModels;
  std::string SetupSharedKeyWarningFmt;
  std::string SetupKeyEnvTakenFmt;
  std::string SetupKeyEnvStoredFmt;
  std::string SetupKeyEnvShellFmt;
  std::string SetupKeyEnvRetry;
  std::string SetupPromptAPIKeyFmt;
  std::string SetupSelectDefaultModel;
  std::string SetupConfirmRemoveFmt;
  std::string SetupSummaryTitle;
  std::string SetupSummaryAddedFmt;
  std::string SetupSummaryEditedFmt;
  std::string SetupSummaryRemovedFmt;
  std::string SetupSummaryDefaultFmt;
  std::string SetupSummaryKeysFmt;
  std::string SetupSummaryNoChanges;
  std::string SetupConfirmSave;
  std::string SetupConcurrentChangeFmt;
  std::string FetchingModelsFmt;
  std::string FetchModelsSuccessFmt;
  std::string FetchModelsFailedFmt;
  std::string FetchModelsUsingPresetsFmt;
  std::string SelectModelsLabel;
  std::string CustomFetchEmpty;
  std::string AnthropicFetchEmpty;
  std::string APIKeyAlreadySetFmt;
  std::string APIKeyResetPromptFmt;
  std::string InvalidAPIKeyEnvFmt;
  std::string RepairedAPIKeyEnvFmt;
  std::string CustomProviderDesc;
  std::string CustomAddMethodLabel;
  std::string CustomMethodManual;
  std::string CustomMethodURL;
  std::string CustomPromptModel;
  std::string CustomPromptBaseURL;
  std::string CustomPromptKeyEnv;
  std::string CustomPromptAPIKey;
  std::string CustomPromptWindow;
  std::string CustomAddedFmt;
  std::string AnthropicProviderDesc;
  std::string AnthropicAddMethodLabel;
  std::string AnthropicMethodManual;
  std::string AnthropicMethodURL;
  std::string AnthropicPromptModel;
  std::string AnthropicPromptBaseURL;
  std::string AnthropicPromptKeyEnv;
  std::string AnthropicPromptAPIKey;
  std::string AnthropicAddedFmt;
  std::string AnthropicFetchingModelsFmt;
  std::string AnthropicFetchModelsSuccessFmt;
  std::string AnthropicFetchModelsFailedFmt;
  std::string AnthropicSelectModelsLabel;

  // Command-line errors.
  std::string UnknownCommandFmt;
  std::string UsageRunHint;
  std::string ErrorPrefix;
  std::string ReconfigureOnUnknownModel;
  std::string WriteConfigErr;
  std::string WriteEnvErr;

  // Provider errors.
  std::string ProviderErrBadRequest;
  std::string ProviderErrContextOverflowFmt;
  std::string ProviderErrAuth;
  std::string ProviderErrAuthRejected;
  std::string ProviderErrModelFormatMismatch;
  std::string ProviderErrOpenCodeGoGrokRoute;
  std::string ProviderErrQuotaExhaustedFmt;
  std::string ProviderErrReasonMissing;
  std::string ProviderErrStreamInterruptedFmt;
  std::string ProviderErrDisconnectedFmt;
  std::string ProviderErrNonStreamingFmt;
  std::string SearchSourcesNotProvided;
  std::string SearchModelUnavailable;
  std::string ProtocolRecoveryLabel;
  std::string ProviderErrInsufficientBalance;
  std::string ProviderErrNotFound;
  std::string ProviderErrUnprocessable;
  std::string ProviderErrInputSensitive;
  std::string ProviderErrOutputSensitive;
  std::string ProviderErrRateLimited;
  std::string ProviderErrServer;
  std::string ProviderErrServerBusy;
  // Any other server-side status (502, 504, 529, ...): %d is the status.
  std::string ProviderErrServerStatusFmt;
  std::string ProviderErrWaitExhaustedFmt;

  // Selection lists and provider switching.
  std::string SelectOneHint;
  std::string SelectManyHint;
  std::string SelectMoreAboveFmt;
  std::string SelectMoreBelowFmt;
  std::string SelectSearchHint;
  std::string CmdProvider;
  std::string ProviderListHeader;
  std::string ProviderAlreadyOnFmt;
  std::string ProviderUnknownFmt;
  std::string ProviderPickLabel;
  std::string ProviderNoModelsFmt;

  // Upgrade.
  std::string UpgradeChecking;
  std::string UpgradeDevBuild;
  std::string UpgradeFetchFailed;
  std::string UpgradeInvalidVersion;
  std::string UpgradeAlreadyLatest;
  std::string UpgradeForcing;
  std::string UpgradeAvailableFmt;
  std::string UpgradeNoAssetFmt;
  std::string UpgradeDownloadingFmt;
  std::string UpgradeDownloadFailed;
  std::string UpgradeVerifying;
  std::string UpgradeChecksumFailed;
  std::string UpgradeChecksumMismatchFmt;
  std::string UpgradeChecksumNotFoundFmt;
  std::string UpgradeExtractFailed;
  std::string UpgradeApplying;
  std::string UpgradeApplyFailed;
  std::string UpgradeSuccessFmt;

  // Crash reports, usage statistics and command-line usage.
  std::string ReportNoPending;
  std::string ReportHeaderFmt;
  std::string ReportCapturedFmt;
  std::string ReportPreviewOnlyFmt;
  std::string ReportSendPrompt;
  std::string ReportKept;
  std::string ReportDeletedFmt;
  std::string ReportSentFmt;
  std::string ReportConfigFailedFmt;
  std::string ReportUploadFailedFmt;
  std::string ReportSentDeleteFailedFmt;
  std::string ReportUsageBody;
  std::string CLITelemetryConsentNotice;
  std::string CLITelemetryConsentPrompt;
  std::string CLITelemetryConsentInvalid;
  std::string CLITelemetryConsentSaveFailedFmt;
  std::string CLITelemetryConsentCleanupFailedFmt;
  std::string UsageBody;

  // The localised explanation of a failed provider request by HTTP status
  // (400, 401/403, 402, 404, 422, 429, 500, 503), or "" for any other
  // status; callers supply their own fallback.
  std::string ProviderStatusMessage(int status) const;
};

// The current catalogue: English until DetectLanguage chooses otherwise.
// The reference stays valid for the life of the process (catalogues are
// immutable); a concurrent language change makes later calls return the
// other catalogue. Thread-safe, lock-free.
const Messages& Current();

// The code of the current language, "en" or "zh". Changes together with
// Current().
std::string_view CurrentLanguage();

// Chooses the interface language from an explicit setting, then the
// environment variables TARNWICK_LANG, LC_ALL, LC_MESSAGES and LANG, in that
// order: the first value that names a language decides ("zh_CN.UTF-8",
// "Chinese" and "中文" give "zh"; "en_US", "English" give "en"; "auto", "C",
// "POSIX" and empty values pass). Installs that language's catalogue as the
// current one and returns its code; "en" when nothing decides. Safe to call
// while other threads read texts.
std::string DetectLanguage(std::string_view explicit_setting);

// The two fixed catalogues.
const Messages& English();
const Messages& Chinese();

// One text field of Messages, for code that walks every text (checks,
// exports). The map ReceiptGapKinds is not among them.
struct TextField {
  std::string_view name;
  std::string Messages::* member;
};
// Every text field in declaration order.
std::span<const TextField> TextFields();

}  // namespace tw::i18n
