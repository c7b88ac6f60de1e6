// The interface texts: Simplified Chinese by default, English on request.
const LANGUAGE_KEY = "halvet.language";
const LANGUAGES = ["zh-CN", "en-US"];

const TEXTS = {
  "zh-CN": {
    workspace: "工作区",
    starting: "正在启动…",
    ready: "工作区已就绪",
    closing: "正在关闭…",
    noBackend: "无法连接后端。",
    steps: "启动步骤",
    waiting: "等待中",
    running: "进行中",
    done: "完成",
    failed: "失败",
    notYet: "尚未提供",
    "step.orphanedCalls": "结算上次运行遗留的 AI 调用",
    "step.planningWriter": "注册规划写入方并读取规划库",
    "step.workspaceMounted": "查找待处理的文稿切换",
    pendingSwitches: "待处理的文稿切换",
    switchLanguage: "English",
    storage: "数据存储",
    databasePath: "数据库文件",
    webviewProfilePath: "网页视图配置目录",
    planningRepository: "规划库",
    planningRevision: "修订号",
    planningDirections: "研究方向",
    "planning.defaultDirection": "默认研究方向",
    "planning.initialized": "创建规划库及默认研究方向",
  },
  "en-US": {
    workspace: "Workspace",
    starting: "Starting…",
    ready: "The workspace is ready",
    closing: "Closing…",
    noBackend: "The back end cannot be reached.",
    steps: "Start-up steps",
    waiting: "waiting",
    running: "running",
    done: "done",
    failed: "failed",
    notYet: "not available yet",
    "step.orphanedCalls": "Settle AI calls left by an earlier run",
    "step.planningWriter": "Register the planning writer and read the planning repository",
    "step.workspaceMounted": "Look for pending manuscript switches",
    pendingSwitches: "Pending manuscript switches",
    switchLanguage: "简体中文",
    storage: "Data storage",
    databasePath: "Database file",
    webviewProfilePath: "Web view profile",
    planningRepository: "Planning repository",
    planningRevision: "Revision",
    planningDirections: "Research directions",
    "planning.defaultDirection": "Default research direction",
    "planning.initialized": "Created the planning repository and its default research direction",
  },
};

export function language() {
  try {
    const stored = window.localStorage.getItem(LANGUAGE_KEY);
    if (LANGUAGES.includes(stored)) return stored;
  } catch {
    // storage unavailable: the default applies
  }
  return LANGUAGES[0];
}

export function setLanguage(next) {
  if (!LANGUAGES.includes(next)) return;
  try {
    window.localStorage.setItem(LANGUAGE_KEY, next);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}

export function otherLanguage() {
  return language() === LANGUAGES[0] ? LANGUAGES[1] : LANGUAGES[0];
}

export function t(key) {
  return TEXTS[language()][key] ?? key;
}
