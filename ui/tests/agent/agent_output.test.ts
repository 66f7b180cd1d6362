import { describe, expect, it } from "vitest";
import { initialAgentRun, reduceAgentRun, summarizeReport, type AgentRun } from "../../src/agent/agentRun";
import {
  DECK_MARKER,
  EMPTY_MARKER_CARRY,
  EMPTY_QEL_CARRY,
  filterQelLines,
  isBalancedJson,
  parseDeckLine,
  splitMarkerLines,
  type DeckEvent,
  type MarkerCarry,
  type QelCarry,
} from "../../src/agent/markers";
import {
  flushAgentOutput,
  initialAgentOutputState,
  processAgentOutput,
  V3_FAILURE_TITLE,
  v4ExitEvent,
} from "../../src/agent/pipeline";
import { applyV4RuntimeEvent, type SubAgent } from "../../src/agent/subAgents";
import { filterThinkBlocks, type ThinkState } from "../../src/agent/think";
import { detectV3Failure } from "../../src/agent/v3Failure";
import { parseV4EventLine, type V4RuntimeEvent } from "../../src/agent/v4Events";

// Feeds the chunks through the deck parser, as consecutive output events.
function deck(chunks: string[]) {
  let carry: MarkerCarry = EMPTY_MARKER_CARRY;
  let visible = "";
  const events: DeckEvent[] = [];
  for (const chunk of chunks) {
    const step = splitMarkerLines(chunk, carry, DECK_MARKER, parseDeckLine, (e) => events.push(e));
    visible += step.visible;
    carry = step.carry;
  }
  return { visible, events, carry: carry.held };
}

// Feeds the chunks through the whole pipeline of a main-agent pane.
function feed(chunks: string[], isV4 = false) {
  let state = initialAgentOutputState();
  let visible = "";
  const deckEvents: DeckEvent[] = [];
  const v4Events: V4RuntimeEvent[] = [];
  for (const chunk of chunks) {
    const step = processAgentOutput(state, chunk, { isV4, now: 99 });
    state = step.state;
    visible += step.visible;
    deckEvents.push(...step.deckEvents);
    v4Events.push(...step.v4Events);
  }
  return { visible, deckEvents, v4Events, state };
}

const ESC = "\x1b";

describe("deck marker lines", () => {
  it.each([
    ["a whole line", ['@quorlenix-deck:{"type":"tool_start","tool":"read"}\n'], "", [{ type: "tool_start", tool: "read" }]],
    ["text around it", ['hi\n@quorlenix-deck:{"type":"tool_end"}\r\nbye\n'], "hi\nbye\n", [{ type: "tool_end" }]],
    ["split inside the marker", ["out\n@quorlen", 'ix-deck:{"type":"agent_start"}\n'], "out\n", [{ type: "agent_start" }]],
    ["wrapped twice by the terminal", ['@quorlenix-deck:{"type":"too\nl_start","in\ndex":2}\n'], "", [{ type: "tool_start", index: 2 }]],
    ["coloured and indented, its colours kept", [`  ${ESC}[32m@quorlenix-deck:{"type":"tool_end"}${ESC}[0m\r\n`], `${ESC}[32m${ESC}[0m`, [{ type: "tool_end" }]],
    ["with an OSC title before it", [`${ESC}]0;agent${ESC}\\@quorlenix-deck:{"a":1}\n`], "", [{ a: 1 }]],
    ["non-JSON whose braces balance, shown without colours", [`${ESC}[1m@quorlenix-deck:{oops}${ESC}[0m\nnext\n`], "@quorlenix-deck:{oops}\nnext\n", []],
    ["a marker prefix joined until marker length, then shown", ["@quor\n", "lenix rocks\n"], "@quorlenix rocks\n", []],
    ["a line that differs within the marker shown at once", [`${ESC}[2m@quorlenix-dex: hi\n`], `${ESC}[2m@quorlenix-dex: hi\n`, []],
    ["a plain line unchanged with its escapes", [`${ESC}[31mred${ESC}[0m\r\n`], `${ESC}[31mred${ESC}[0m\r\n`, []],
  ])("%s", (_name, chunks, visible, events) => {
    const out = deck(chunks);
    expect(out.visible).toBe(visible);
    expect(out.events).toEqual(events);
    expect(out.carry).toBe("");
  });

  it("a JSON value that is no object is still a deck line, hidden, carrying nothing", () => {
    expect(deck(["@quorlenix-deck:[1]\n"])).toEqual({ visible: "", events: [{}], carry: "" });
  });

  it("holds an unfinished deck line and releases it once it grows past 1 MiB", () => {
    const held = deck(['@quorlenix-deck:{"type":"x', "y".repeat(1000) + "\n", "more\n"]);
    expect(held.visible).toBe("");
    expect(held.carry.startsWith('@quorlenix-deck:{"type":"x' + "y".repeat(1000) + "more")).toBe(true);
    const released = deck(['@quorlenix-deck:{"', "z".repeat(1_048_600) + "\n", "after\n"]);
    expect(released.visible).toBe('@quorlenix-deck:{"' + "z".repeat(1_048_600) + "\nafter\n");
  });

  it.each<[string, string[], string, DeckEvent[], string]>([
    ["a marker prefix held across events", ["@quorlenix-de\n", "x\n"], "", [], "@quorlenix-dex"],
    ["a marker prefix held in one event", ["@quorlenix-de\nx\n"], "", [], "@quorlenix-dex"],
    ["a held prefix grows by cleaned pieces", ["@quorlenix-de\n", `${ESC}[31mx${ESC}[0m\n`, "yz\n"], "@quorlenix-dexyz\n", [], ""],
    ["cut inside a CSI sequence", [`${ESC}[3`, `2m@quorlenix-deck:{"type":"agent_start"}${ESC}[0m\r\n`], `${ESC}[32m${ESC}[0m`, [{ type: "agent_start" }], ""],
    ["cut after the ESC", ["ok\n" + ESC, `[1m@quorlenix-deck:{"a":1}\n`], `ok\n${ESC}[1m`, [{ a: 1 }], ""],
    ["cut inside an OSC title", [`${ESC}]0;ti`, `tle\x07@quorlenix-deck:{"a":1}\n`], "", [{ a: 1 }], ""],
    ["a charset escape before the marker", [`${ESC}(B@quorlenix-deck:{"a":1}\r\n`], "", [{ a: 1 }], ""],
    ["a spinner line redrawn with CR", [`spin\r${ESC}[K@quorlenix-deck:{"a":1}\r\n`], "", [{ a: 1 }], ""],
    ["a line erased before the marker", [`spin${ESC}[2K@quorlenix-deck:{"a":1}\n`], "", [{ a: 1 }], ""],
    ["text redrawn over a marker line is no marker", ["@quorlenix-deck:{}\rplain\n"], "@quorlenix-deck:{}\rplain\n", [], ""],
    ["ordinary output cut inside an escape arrives unchanged", [`red ${ESC}[3`, `1mtext${ESC}[0m\r\n`], `red ${ESC}[31mtext${ESC}[0m\r\n`, [], ""],
    ["a list value wrapped by the terminal", ["@quorlenix-deck:[1,\n2]\n"], "", [{}], ""],
    ["a plain value cut between events", ["@quorlenix-deck:tr", "ue\n"], "", [{}], ""],
  ])("output events cut anywhere: %s", (_name, chunks, visible, events, carry) => {
    expect(deck(chunks)).toEqual({ visible, events, carry });
  });

  it.each<[string, string[], string, DeckEvent[]]>([
    ["CR LF", ['@quorlenix-deck:{"type":"tool_end"}\r', "\nb\r\n"], "b\r\n", [{ type: "tool_end" }]],
    ["LF", ['a\n@quorlenix-deck:{"type":"tool_end"}', "\nb\n"], "a\nb\n", [{ type: "tool_end" }]],
    ["CR and LF apart", ['@quorlenix-deck:{"a":1}', "\r", "\nb\n"], "b\n", [{ a: 1 }]],
    ["blanks before it", ['@quorlenix-deck:{"a":1}', " \t", "  \nb\n"], "b\n", [{ a: 1 }]],
    ["a colour reset before it, passed on", [`${ESC}[32m@quorlenix-deck:{"a":1}`, `${ESC}[0m\r\nb\r\n`], `${ESC}[32m${ESC}[0mb\r\n`, [{ a: 1 }]],
    ["only one of them", ['@quorlenix-deck:{"a":1}', "\n\nb\n"], "\nb\n", [{ a: 1 }]],
    ["none when text follows", ['@quorlenix-deck:{"a":1}', "b\n"], "b\n", [{ a: 1 }]],
  ])("the line end of a line taken before it arrived is dropped: %s", (_name, chunks, visible, events) => {
    expect(deck(chunks)).toEqual({ visible, events, carry: "" });
  });

  it.each([
    ["a balanced non-JSON line", ["@quorlenix-deck:{oops}\r\nnext\r\n"], "@quorlenix-deck:{oops}\r\nnext\r\n"],
    ["a prefix joined to marker length", ["@quor\r\n", "lenix rocks\r\n"], "@quorlenix rocks\r\n"],
    ["a bare line feed stays one", ["@quorlenix-deck:{oops}\nnext\n"], "@quorlenix-deck:{oops}\nnext\n"],
  ])("a released line keeps its line end: %s", (_name, chunks, visible) => {
    expect(deck(chunks).visible).toBe(visible);
  });

  it.each<[string, string[], string, DeckEvent[]]>([
    ["an empty deck line", ["@quorlenix-deck:\n", '@quorlenix-deck:{"type":"run_summary"}\n'], "@quorlenix-deck:\n", [{ type: "run_summary" }]],
    ["an empty deck line, one event", ['@quorlenix-deck:\r\n@quorlenix-deck:{"type":"run_summary"}\r\n'], "@quorlenix-deck:\r\n", [{ type: "run_summary" }]],
    ["a held marker prefix", ['@quorlenix-de\n@quorlenix-deck:{"a":1}\n'], "@quorlenix-de\n", [{ a: 1 }]],
    ["the new line indented, cut before it", ["@quorlenix-deck:\n  ", '@quorlenix-deck:{"a":1}\n'], "@quorlenix-deck:\n", [{ a: 1 }]],
    [
      "a deck line with prose and many lines after it",
      ["@quorlenix-deck: starting\n" + "log\n".repeat(3000) + '@quorlenix-deck:{"type":"agent_start"}\n'],
      "@quorlenix-deck: starting" + "log".repeat(3000) + "\n",
      [{ type: "agent_start" }],
    ],
  ])("a new deck line gives up what is held before it: %s", (_name, chunks, visible, events) => {
    expect(deck(chunks)).toEqual({ visible, events, carry: "" });
  });

  it.each([
    ["in one event", (open: string, lines: string[], close: string) => [open + lines.join("") + close]],
    ["over many events", (open: string, lines: string[], close: string) => [open, ...lines, close]],
  ])("a long held line is released once it balances, %s", (_name, cut) => {
    const members = Array<string>(20_000).fill('"k": 1,\n');
    expect(feed(cut("{\n", members, '"z": 0\n}\nafter\n')).visible).toBe("{" + '"k": 1,'.repeat(20_000) + '"z": 0}\nafter\n');
    const prose = Array<string>(20_000).fill("line\n");
    expect(deck(cut(DECK_MARKER + "{\n", prose, "}\nafter\n")).visible).toBe(DECK_MARKER + "{" + "line".repeat(20_000) + "}\nafter\n");
  });
});

describe("isBalancedJson", () => {
  it.each([
    ['{"a":{"b":1}}', true],
    ['{"a":"}"}', true],
    ['{"a":"\\"}"}', true],
    ['{"a":1', false],
    ['{"a":"x', false],
    ["no braces", false],
    ["{}}", false],
  ])("%s → %s", (text, balanced) => expect(isBalancedJson(text)).toBe(balanced));
});

describe("qel marker lines", () => {
  function run(chunks: string[]) {
    let carry: QelCarry = EMPTY_QEL_CARRY;
    let visible = "";
    for (const chunk of chunks) {
      const step = filterQelLines(chunk, carry);
      visible += step.visible;
      carry = step.carry;
    }
    return { visible, carry: carry.tail };
  }

  it.each([
    ["a whole line", ['a\n  @quorlenix-qel:{"plan":1}\r\nb\n'], "a\nb\n", ""],
    ["in two pieces", ["a\n@quorlenix-q", 'el:{"plan":1}\nb'], "a\nb", ""],
    ["a tail that could still be the marker is held", ["x\n@quorl"], "x\n", "@quorl"],
    ["a tail that cannot be the marker is shown", ["x\n@other"], "x\n@other", ""],
    ["text without a line end passes", ["partial"], "partial", ""],
    ["a coloured line, its colours kept", [`${ESC}[1m@quorlenix-qel:{"x":1}${ESC}[0m\r\nb\n`], `${ESC}[1m${ESC}[0mb\n`, ""],
    ["a line redrawn over other text", ['spin\r@quorlenix-qel:{"x":1}\nb\n'], "b\n", ""],
    ["a coloured line in two pieces", [`${ESC}[1m@quorlenix-q`, `el:{}${ESC}[0m\r\nb`], `${ESC}[1m${ESC}[0mb`, ""],
    ["a long line dropped in many pieces", ["@quorlenix-qel:{", ...Array<string>(2000).fill('"k":1,'), "}\nb\n"], "b\n", ""],
    ["the marker later on a shown line", ["x ", '@quorlenix-qel:{"x":1}\nb\n'], 'x @quorlenix-qel:{"x":1}\nb\n', ""],
    ["the marker after a redraw of a shown line", ["50%", '\r@quorlenix-qel:{"x":1}\nb\n'], "50%\rb\n", ""],
    ["a held tail up to the limit", ["@quorlenix-qel:{}\r", "x".repeat(1_048_576 - 18)], "", "@quorlenix-qel:{}\r" + "x".repeat(1_048_576 - 18)],
    ["a held tail past the limit is released", ["@quorlenix-qel:{}\r", "x".repeat(1_048_600)], "@quorlenix-qel:{}\r" + "x".repeat(1_048_600), ""],
  ])("%s", (_name, chunks, visible, carry) => expect(run(chunks)).toEqual({ visible, carry }));
});

describe("think blocks", () => {
  function run(chunks: string[]) {
    let state: ThinkState = { inside: false, carry: "" };
    const shown: string[] = [];
    for (const chunk of chunks) {
      const step = filterThinkBlocks(chunk, state);
      shown.push(step.visible);
      state = step.state;
    }
    return { shown, state };
  }

  it.each([
    ["text, a block and text in one event", ["before <think>secret</think> after"], ["before  after"], { inside: false, carry: "" }],
    ["an opening tag split between events", ["a <thi", "nk>hidden</think>b"], ["a ", "b"], { inside: false, carry: "" }],
    ["a closing tag split between events", ["<think>x</th", "ink>y"], ["", "y"], { inside: false, carry: "" }],
    ["a block that spans three events", ["s<think>a", "bbb", "c</think>e"], ["s", "", "e"], { inside: false, carry: "" }],
    ["a trailing < is held until more output", ["1 <", " 2"], ["1 ", "< 2"], { inside: false, carry: "" }],
    ["other letter case is no tag", ["<THINK>x</THINK>"], ["<THINK>x</THINK>"], { inside: false, carry: "" }],
    ["inside a block at the end of the event", ["<think>abc</thi"], [""], { inside: true, carry: "</thi" }],
  ])("%s", (_name, chunks, shown, state) => expect(run(chunks)).toEqual({ shown, state }));
});

describe("V4 event lines", () => {
  it.each<[string, string, V4RuntimeEvent | undefined]>([
    [
      "a full event",
      ' {"event":"sub_agent_output","agent_id":"a1","task":"t","payload":{"output":"o"},"ts":12.5} ',
      { event: "sub_agent_output", agent_id: "a1", task: "t", payload: { output: "o" }, ts: 12.5 },
    ],
    ["wrong member types dropped", '{"event":"sub_agent_spawn","agent_id":7,"payload":[1],"ts":"x"}', { event: "sub_agent_spawn", payload: {} }],
    ["an unknown kind", '{"event":"other"}', undefined],
    ["not JSON", "{event}", undefined],
    ["not an object", "[1]", undefined],
  ])("%s", (_name, line, event) => expect(parseV4EventLine(line)).toEqual(event));
});

describe("V3 failure check", () => {
  it.each([
    ["error then marker", ["Error: boom\r\n", `${ESC}[31m[AGENT_INCOMPLETE]${ESC}[0m`], true],
    ["marker split across events", ["Error: x [AGENT_EXEC", "UTION_FAILED]"], true],
    ["marker without an error before it", ["[AGENT_EXECUTION_FAILED] Error:"], false],
    ["too far apart", ["Error: " + "x".repeat(4100) + "[AGENT_INCOMPLETE]"], false],
    ["just close enough", ["Error:" + "x".repeat(4096) + "[AGENT_INCOMPLETE]"], true],
    ["one over", ["Error:" + "x".repeat(4097) + "[AGENT_INCOMPLETE]"], false],
    ["an earlier far error, a near one", ["Error:" + "x".repeat(5000) + "Error: y [AGENT_EXECUTION_FAILED]"], true],
    ["markers touching the error", ["Error:[AGENT_INCOMPLETE]"], true],
    ["a window full of errors, no marker", Array.from({ length: 1000 }, () => "Error: ".repeat(40)), false],
    ["a window full of errors, then the marker", [...Array.from({ length: 1000 }, () => "Error: ".repeat(40)), "[AGENT_INCOMPLETE]"], true],
    ["a window full of markers, no error", Array.from({ length: 100 }, () => "[AGENT_INCOMPLETE]".repeat(20)), false],
    ["markers, then an error and a marker", ["[AGENT_INCOMPLETE]".repeat(300), "Error: late [AGENT_EXECUTION_FAILED]"], true],
  ])("%s", (_name, chunks, failed) => {
    let window = "";
    let seen = false;
    for (const chunk of chunks) {
      const step = detectV3Failure(chunk, window);
      window = step.window;
      seen = step.failed;
    }
    expect(seen).toBe(failed);
  });

  it("keeps only the last 8,192 characters", () => {
    expect(detectV3Failure("y".repeat(10_000), "x".repeat(100)).window).toBe("y".repeat(8192));
  });
});

describe("agent run record", () => {
  const run = (events: DeckEvent[], from: AgentRun = initialAgentRun()) => events.reduce(reduceAgentRun, from);

  it.each<[string, DeckEvent[], Partial<AgentRun>]>([
    ["start resets everything", [{ type: "tool_start", tool: "a" }, { type: "agent_start" }], { status: "running", toolCount: 0, currentTool: undefined }],
    ["tool_start without index counts on", [{ type: "agent_start" }, { type: "tool_start" }, { type: "tool_start" }, { type: "tool_start", tool: "w" }], { toolCount: 3, currentTool: "w" }],
    ["tool_start with index takes it", [{ type: "tool_start", index: 7, tool: "x" }, { type: "tool_end" }], { toolCount: 7, currentTool: undefined }],
    ["report_ready keeps the last non-empty Markdown", [{ type: "report_ready", markdown: "# R" }, { type: "report_ready", markdown: "" }], { reportMarkdown: "# R" }],
    ["run_complete without success is complete", [{ type: "run_complete", tools: 4, iterations: 2, elapsed: "3s" }], { status: "complete", toolCount: 4, iterationCount: 2, elapsed: "3s" }],
    ["run_complete with success false fails", [{ type: "run_complete", success: false }], { status: "failed" }],
    ["run_summary with a title", [{ type: "run_summary", title: "Done", sections: ["a", 3, "b"] }], { status: "complete", summaryTitle: "Done", summarySections: ["a", "b"] }],
    [
      "run_summary without a title summarises the report",
      [{ type: "report_ready", markdown: "intro\n# **Main** `title`\n## One\ntext\n## _Two_\n# Later\n## Three" }, { type: "run_summary", success: false }],
      { status: "failed", summaryTitle: "Main title", summarySections: ["One", "Two", "Three"] },
    ],
    ["unknown types change nothing", [{ type: "noise" }, { nope: 1 }], { status: "idle", toolCount: 0 }],
  ])("%s", (_name, events, expected) => {
    const result = run(events);
    for (const [key, value] of Object.entries(expected)) expect(result[key as keyof AgentRun], key).toEqual(value);
  });

  it("summarizeReport keeps the default title and at most 8 sections", () => {
    const md = Array.from({ length: 10 }, (_, i) => `## S${i}`).join("\n");
    expect(summarizeReport(md)).toEqual({ title: "Analysis report", sections: ["S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"] });
  });
});

describe("sub-agents from runtime events", () => {
  const ev = (event: V4RuntimeEvent["event"], more: Partial<V4RuntimeEvent> = {}): V4RuntimeEvent => ({ event, payload: {}, ...more });

  it("creates, updates and orders entries, newest first", () => {
    let list: SubAgent[] = [];
    list = applyV4RuntimeEvent(list, ev("sub_agent_spawn", { agent_id: " a ", task: " build ", ts: 10 }), 0);
    list = applyV4RuntimeEvent(list, ev("sub_agent_spawn", { agent_id: "b" }), 5000);
    list = applyV4RuntimeEvent(list, ev("sandbox_stdout", { agent_id: "a", payload: { content: "line" }, ts: 11 }), 0);
    list = applyV4RuntimeEvent(list, ev("sub_agent_finish", { agent_id: "a", payload: { output: { ok: true } } }), 7000);
    expect(list).toEqual([
      { agentId: "a", task: "build", status: "finished", lastOutput: '{"ok":true}', outputLog: [" build ", "line", '{"ok":true}'], updatedAt: 7000 },
      { agentId: "b", task: "Sub-agent task", status: "spawned", outputLog: [], updatedAt: 5000 },
    ]);
  });

  it("names agents without an id, cuts texts and logs, keeps 12 entries", () => {
    let list: SubAgent[] = [];
    for (let i = 0; i < 13; i++) list = applyV4RuntimeEvent(list, ev("sub_agent_error", { agent_id: "" }), i);
    expect(list).toHaveLength(12);
    expect(list[0].agentId).toBe("v4-13");
    expect(list.map((a) => a.agentId)).not.toContain("v4-1");
    for (let i = 0; i < 130; i++) {
      list = applyV4RuntimeEvent(list, ev("sub_agent_output", { agent_id: "long", payload: { output: String(i) + "x".repeat(300) } }), i);
    }
    expect(list[0].outputLog).toHaveLength(120);
    expect(list[0].outputLog[0].startsWith("10x")).toBe(true);
    expect(list[0].lastOutput).toHaveLength(260);
  });

  it.each(["v4_runtime_start", "provider_switched", "constructor", "toString", "valueOf", "__proto__", "hasOwnProperty"])(
    "%s leaves the list as it is",
    (kind) => {
      const list: SubAgent[] = [];
      expect(applyV4RuntimeEvent(list, ev(kind as V4RuntimeEvent["event"], { agent_id: "a" }), 1)).toBe(list);
    },
  );

  it("cuts texts by characters, never inside a surrogate pair", () => {
    const text = "x".repeat(259) + "😀😀tail";
    const [entry] = applyV4RuntimeEvent([], ev("sub_agent_output", { agent_id: "a", payload: { output: text } }), 1);
    expect(entry.lastOutput).toBe("x".repeat(259) + "😀");
  });
});

describe("main-agent output pipeline", () => {
  it("takes every kind of machine line out of the terminal text", () => {
    const out = feed([
      'Working\r\n@quorlenix-deck:{"type":"agent_start"}\r\n@quorlenix-qel:{"x":1}\r\n<think>plan',
      ' it</think>Done\r\n{"event":"sub_agent_spawn","agent_id":"s1"}\r\n{"not":"an event"}\r\n',
    ]);
    expect(out.visible).toBe('Working\r\nDone\r\n{"not":"an event"}\r\n');
    expect(out.deckEvents).toEqual([{ type: "agent_start" }]);
    expect(out.v4Events).toEqual([{ event: "sub_agent_spawn", agent_id: "s1", payload: {} }]);
  });

  it("a V4 event line gives up a held line before it", () => {
    const out = feed(['{ oops\r\n{"event":"sub_agent_spawn","agent_id":"a"}\r\nnext\r\n']);
    expect(out.visible).toBe("{ oops\r\nnext\r\n");
    expect(out.v4Events).toEqual([{ event: "sub_agent_spawn", agent_id: "a", payload: {} }]);
  });

  it.each([
    ["a held JSON line", ['ok\n{"partial'], '{"partial'],
    ["held pretty-printed JSON", ['{\n  "a": [1,\n', "   2],\n  "], '{  "a": [1,   2],  '],
    ["a held deck line, cleaned", [`${ESC}[1m@quorlenix-deck:{"a":`], '@quorlenix-deck:{"a":'],
    ["a held marker prefix", ["@quo"], "@quo"],
    ["a held think-tag beginning", ["done <"], "<"],
    ["a held qel marker prefix", ["@quorlenix-q"], "@quorlenix-q"],
    ["a held qel line stays hidden", ['@quorlenix-qel:{"x"'], ""],
    ["an unclosed think block stays hidden", ["<think>never closed\r\n", "more"], ""],
    ["a cut off escape sequence is dropped", [`text ${ESC}[3`], ""],
    ["a V4 line held behind a deck prefix", ['{ "a\n', "@quorlenix-d"], '{ "a@quorlenix-d'],
    ["a line that cannot begin JSON", ["{ partial"], ""],
    ["nothing held", ["all shown\r\n"], ""],
  ])("the end of a session shows what is still held: %s", (_name, chunks, rest) => {
    expect(flushAgentOutput(feed(chunks).state)).toBe(rest);
  });

  it("pretty-printed JSON is shown as one line once it balances", () => {
    expect(feed(['{\n  "a": 1,\n', '  "b": 2\n}\nok\n']).visible).toBe('{  "a": 1,  "b": 2}\nok\n');
  });

  it.each<[string, string[], string[]]>([
    ["an object with a word for a key", ["{ not json", " at all\n", "later\n"], ["{ not json", " at all\n", "later\n"]],
    ["a line after it, in one event", ["{ oops\nlater\n"], ["{ oops\nlater\n"]],
    ["shown as it came, colours kept", [`${ESC}[33m{ oops${ESC}[0m\r\n`, "later\r\n"], [`${ESC}[33m{ oops${ESC}[0m\r\n`, "later\r\n"]],
    ["a value that no literal begins with", ['{"a": tru', "x", " more\n"], ["", '{"a": trux', " more\n"]],
    ["a number that cannot go on", ['{"a": 01', "\n"], ['{"a": 01', "\n"]],
    ["a list item without a comma", ['{"a": [1 2', "\nlater\n"], ['{"a": [1 2', "\nlater\n"]],
    ["a lone brace line, then prose", ["{\n", "Hello there\n", "later\n"], ["", "{\nHello there\n", "later\n"]],
    ["pretty-printed JSON that breaks on a later line", ['{\n  "a": 1,\n', '  "b" 2\n', "later\n"], ["", '{  "a": 1,\n  "b" 2\n', "later\n"]],
    ["a later line that breaks it, cut in its indent", ['{\n  "a": 1,\n', "  ", "oops\n"], ["", "", '{  "a": 1,\n  oops\n']],
    ["a new brace line after held JSON", ['{"a": 1\n', "{ no\n", "later\n"], ["", '{"a": 1\n{ no\n', "later\n"]],
  ])("a held line is shown once it can no longer begin JSON: %s", (_name, chunks, shown) => {
    let state = initialAgentOutputState();
    const got = chunks.map((chunk) => {
      const step = processAgentOutput(state, chunk, { isV4: true, now: 0 });
      state = step.state;
      return step.visible;
    });
    expect(got).toEqual(shown);
    expect(flushAgentOutput(state)).toBe("");
  });

  it("pretty-printed JSON held over many events stays held while it can still be JSON", () => {
    const out = feed(["{\n", '  "name": "pkg",\n', '  "list": [\n', "    1,\n", "    tr", "ue,\n", '    {"k": -1.5e', "+3}\n", "  ]\n"]);
    expect(out.visible).toBe("");
    expect(flushAgentOutput(out.state)).toBe('{  "name": "pkg",  "list": [    1,    true,    {"k": -1.5e+3}  ]');
  });

  it("reports a V3 failure once, until the next agent_start", () => {
    const failure = { type: "run_complete", ts: 99, success: false, title: V3_FAILURE_TITLE };
    const out = feed(["Error: x\n[AGENT_INCOMPLETE]\n", "Error: again [AGENT_INCOMPLETE]\n"]);
    expect(out.deckEvents).toEqual([failure]);
    const again = feed(["Error: x [AGENT_INCOMPLETE]\n", '@quorlenix-deck:{"type":"agent_start"}\n', "Error: y [AGENT_EXECUTION_FAILED]\n"]);
    expect(again.deckEvents).toEqual([failure, { type: "agent_start" }, failure]);
  });

  it("a V4 pane is not checked for V3 failures", () => {
    expect(feed(["Error: x [AGENT_INCOMPLETE]\n"], true).deckEvents).toEqual([]);
  });

  it("flags output that mentions a sign-in change", () => {
    let state = initialAgentOutputState();
    expect(processAgentOutput(state, "You are Logged in as me", { isV4: false, now: 0 }).signInChanged).toBe(true);
    state = initialAgentOutputState();
    expect(processAgentOutput(state, "hello", { isV4: false, now: 0 }).signInChanged).toBe(false);
  });

  it.each([
    [0, true, "V4 runtime finished. Review its output and task results."],
    [1, false, "V4 runtime stopped or failed. Check the terminal output."],
    [null, false, "V4 runtime stopped or failed. Check the terminal output."],
  ])("a V4 exit with code %s ends the run with success %s", (code, success, title) => {
    expect(v4ExitEvent(code, 5)).toEqual({ type: "run_complete", ts: 5, success, title });
  });
});

describe("main-agent output cut into events anywhere", () => {
  // What each output event shows, the events found, and what the end of the
  // session shows.
  function parts(chunks: string[], isV4 = false) {
    let state = initialAgentOutputState();
    const shown: string[] = [];
    const deckEvents: DeckEvent[] = [];
    const v4Events: V4RuntimeEvent[] = [];
    for (const chunk of chunks) {
      const step = processAgentOutput(state, chunk, { isV4, now: 99 });
      state = step.state;
      shown.push(step.visible);
      deckEvents.push(...step.deckEvents);
      v4Events.push(...step.v4Events);
    }
    return { shown, deckEvents, v4Events, rest: flushAgentOutput(state) };
  }

  const spawn: V4RuntimeEvent = { event: "sub_agent_spawn", agent_id: "a", payload: {} };

  it.each<[string, string[], boolean, string[], DeckEvent[], V4RuntimeEvent[]]>([
    ["a marker beginning that turns into prose is shown at once", ["@q", "ux\nfoo\nbar\n"], false, ["", "@qux\nfoo\nbar\n"], [], []],
    ["a lone @ at a line start waits for one more event", ["@", "s"], false, ["", "@s"], [], []],
    ["typing after a prompt shows at once", [`${ESC}[2m> ${ESC}[0m`, "@", "s", "r", "c", "\r\n"], false, [`${ESC}[2m> ${ESC}[0m`, "@", "s", "r", "c", "\r\n"], [], []],
    [
      "a deck line after held prose, its marker cut",
      ["@quorlenix-deck: starting\n", "@quorlenix-de", 'ck:{"type":"run_complete"}\n'],
      false,
      ["", "", "@quorlenix-deck: starting\n"],
      [{ type: "run_complete" }],
      [],
    ],
    [
      "an event line after a held brace line, cut inside it",
      ["{\n", '{"event":"sub_agent_spawn",', '"agent_id":"a"}\n'],
      true,
      ["", "{\n", ""],
      [],
      [spawn],
    ],
    [
      "an event line after a brace line that is no JSON, cut inside it",
      ["{ building\n", '{"event":"sub_agent_spawn",', '"agent_id":"a"}\n'],
      true,
      ["{ building\n", "", ""],
      [],
      [spawn],
    ],
    ["a lone brace line before an event line", ["{\n", '{"event":"sub_agent_spawn","agent_id":"a"}\n'], true, ["", "{\n"], [], [spawn]],
    [
      "a deck marker later on a line is prose",
      ["Agent says: ", '@quorlenix-deck:{"type":"run_complete","success":false}\n'],
      false,
      ["Agent says: ", '@quorlenix-deck:{"type":"run_complete","success":false}\n'],
      [],
      [],
    ],
    [
      "streamed tokens with a brace are shown as they come",
      ["Here", " is", ":", " `", "{", '"a"', ":", " 1", "`", "\r\n", "Next", " line", "\r\n"],
      true,
      ["Here", " is", ":", " `", "{", '"a"', ":", " 1", "`", "\r\n", "Next", " line", "\r\n"],
      [],
      [],
    ],
    ["a marker after a redraw at the event's start", ["50%", '\r@quorlenix-deck:{"type":"tool_end"}\r\n', "done\n"], false, ["50%", "\r", "done\n"], [{ type: "tool_end" }], []],
    ["a held line redrawn over is shown as it came", ['@quorlenix-deck:{"type":"x"', "\rplain\n", "more\n"], false, ["", '@quorlenix-deck:{"type":"x"\rplain\n', "more\n"], [], []],
    ["a released JSON line keeps its carriage return", ['{"name":"x"}\r', "\nnext\r\n"], true, ['{"name":"x"}\r', "\nnext\r\n"], [], []],
    ["blanks after a taken line", ['@quorlenix-deck:{"type":"tool_end"}', "  \nafter\n"], false, ["", "after\n"], [{ type: "tool_end" }], []],
    ["a carriage return after a taken line", ['@quorlenix-deck:{"type":"tool_end"}', "\r", "\nafter\n"], false, ["", "", "after\n"], [{ type: "tool_end" }], []],
    [
      "the colours of a taken line reach the terminal",
      [`${ESC}[32m`, `@quorlenix-deck:{"type":"tool_end"}${ESC}[0m\nplain\n`],
      false,
      ["", `${ESC}[32m${ESC}[0mplain\n`],
      [{ type: "tool_end" }],
      [],
    ],
    [
      "an event line inside pretty-printed JSON is no event",
      ['{\n  "events": [\n    {"event": "sub_agent_spawn", "agent_id": "a"}\n  ]\n}\n'],
      true,
      ['{  "events": [    {"event": "sub_agent_spawn", "agent_id": "a"}  ]}\n'],
      [],
      [],
    ],
    ["an indented deck line cut in its indent", ["  ", '@quorlenix-deck:{"type":"tool_end"}\n'], false, ["", ""], [{ type: "tool_end" }], []],
    ["a cleared screen at a line start is not kept back", ["done\n", `${ESC}[2J${ESC}[H`], false, ["done\n", `${ESC}[2J${ESC}[H`], [], []],
    ["a number value cut between events", ["@quorlenix-deck:12", "34\n"], false, ["", ""], [{}], []],
    ["a string value wrapped by the terminal", ['@quorlenix-deck:"a', '\nb"', "\nx\n"], false, ["", "", "x\n"], [{}], []],
  ])("%s", (_name, chunks, isV4, shown, deckEvents, v4Events) => {
    expect(parts(chunks, isV4)).toEqual({ shown, deckEvents, v4Events, rest: "" });
  });

  it("a deck line with prose after its marker stays held, however it arrives", () => {
    const out = parts(["@quorlenix-deck: starting", " up\n", "log\n"]);
    expect(out.shown).toEqual(["", "", ""]);
    expect(out.rest).toBe("@quorlenix-deck: starting uplog");
  });

  // Cutting the output into events anywhere changes neither the events nor
  // what the terminal ends up with.
  const mixed = [
    `${ESC}[1;32mBuilding${ESC}[0m project\r\n 10%\r 50%\r100%\r\n${ESC}[2K\rDone. Error: boom [AGENT_INCOMPLETE]\r\n${ESC}]0;agent title\x07ready\r\n`,
    `start\r\n@quorlenix-deck:{"type":"agent_start"}\r\n  ${ESC}[36m@quorlenix-deck:{"type":"tool_start","tool":"read","index":1}${ESC}[0m\r\n` +
      `@quorlenix-deck:{"type":"tool_end","to\nol":"x"}\n@quorlenix-deck:"done"\r\nok\r\n`,
    `{"event":"sub_agent_spawn","agent_id":"a1","task":"t"}\n${ESC}[2m{"event":"sub_agent_output","agent_id":"a1","payload":{"output":"o"}}${ESC}[0m\r\n` +
      `plain {x}\n{"name":"pkg"}\r\n{\n  "events": [\n    {"event": "sub_agent_finish", "agent_id": "a1"}\n  ]\n}\n`,
    `brief:\r\n@quorlenix-qel:{"steps":[1,2]}\r\n${ESC}[1m@quorlenix-qel:{}${ESC}[0m\nafter <think>secret\nplan</think> b\n<think>x</think>c < d\n`,
    `mail @alice and @quorlenix-team: {not json}\n@quor\nlenix rocks\n@q\nfoo\nuse {a} here\n  ${ESC}[33m@quorlenix-deck:{oops}\r\n{ building\n  x = {1}\n`,
    `{ not json\r\nafter it\n{\n  "a": [1,\n   2]\n}\n{\n{"event":"sub_agent_error","agent_id":"e"}\n{"a": nope}\n` +
      `${ESC}[33m{ oops${ESC}[0m\r\n{\nHello\n{"a": 1,\n  "b" 2\n{"a": tr\nue}\nend\n`,
  ];

  const outcome = (chunks: string[], isV4: boolean) => {
    const out = parts(chunks, isV4);
    return { shown: out.shown.join("") + out.rest, deckEvents: out.deckEvents, v4Events: out.v4Events };
  };

  it.each(mixed.flatMap((text, i) => [false, true].map((isV4) => [i, isV4, text] as const)))(
    "mixed output %i (V4 pane %s) cut at every place into two events, and at sampled places into three",
    (_i, isV4, text) => {
      const whole = outcome([text], isV4);
      const failures: string[] = [];
      const check = (cuts: number[]) => {
        const chunks = [0, ...cuts].map((from, k) => text.slice(from, k < cuts.length ? cuts[k] : text.length));
        const got = outcome(chunks, isV4);
        if (JSON.stringify(got) !== JSON.stringify(whole)) failures.push(JSON.stringify(chunks));
      };
      for (let at = 0; at <= text.length; at++) check([at]);
      let seed = 12345;
      const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % (text.length + 1);
      for (let k = 0; k < 300; k++) {
        const a = next();
        const b = next();
        check([Math.min(a, b), Math.max(a, b)]);
      }
      check(Array.from({ length: text.length - 1 }, (_, k) => k + 1));
      expect(failures.slice(0, 3)).toEqual([]);
    },
  );
});
