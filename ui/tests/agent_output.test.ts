import { describe, expect, it } from "vitest";
import { initialAgentRun, reduceAgentRun, summarizeReport, type AgentRun } from "../src/agent/agentRun";
import {
  DECK_MARKER,
  filterQelLines,
  isBalancedJson,
  parseDeckLine,
  splitMarkerLines,
  type DeckEvent,
} from "../src/agent/markers";
import { initialAgentOutputState, processAgentOutput, V3_FAILURE_TITLE, v4ExitEvent } from "../src/agent/pipeline";
import { applyV4RuntimeEvent, type SubAgent } from "../src/agent/subAgents";
import { filterThinkBlocks, type ThinkState } from "../src/agent/think";
import { detectV3Failure } from "../src/agent/v3Failure";
import { parseV4EventLine, type V4RuntimeEvent } from "../src/agent/v4Events";

// Feeds the chunks through the deck parser, as consecutive output events.
function deck(chunks: string[]) {
  let carry = "";
  let visible = "";
  const events: DeckEvent[] = [];
  for (const chunk of chunks) {
    const step = splitMarkerLines(chunk, carry, DECK_MARKER, parseDeckLine, (e) => events.push(e));
    visible += step.visible;
    carry = step.carry;
  }
  return { visible, events, carry };
}

const ESC = "\x1b";

describe("deck marker lines", () => {
  it.each([
    ["a whole line", ['@quorlenix-deck:{"type":"tool_start","tool":"read"}\n'], "", [{ type: "tool_start", tool: "read" }]],
    ["text around it", ['hi\n@quorlenix-deck:{"type":"tool_end"}\r\nbye\n'], "hi\nbye\n", [{ type: "tool_end" }]],
    ["split inside the marker", ["out\n@quorlen", 'ix-deck:{"type":"agent_start"}\n'], "out\n", [{ type: "agent_start" }]],
    ["wrapped twice by the terminal", ['@quorlenix-deck:{"type":"too\nl_start","in\ndex":2}\n'], "", [{ type: "tool_start", index: 2 }]],
    ["coloured and indented", [`  ${ESC}[32m@quorlenix-deck:{"type":"tool_end"}${ESC}[0m\r\n`], "", [{ type: "tool_end" }]],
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
    let carry = "";
    let visible = "";
    for (const chunk of chunks) {
      const step = filterQelLines(chunk, carry);
      visible += step.visible;
      carry = step.carry;
    }
    return { visible, carry };
  }

  it.each([
    ["a whole line", ['a\n  @quorlenix-qel:{"plan":1}\r\nb\n'], "a\nb\n", ""],
    ["in two pieces", ["a\n@quorlenix-q", 'el:{"plan":1}\nb'], "a\nb", ""],
    ["a tail that could still be the marker is held", ["x\n@quorl"], "x\n", "@quorl"],
    ["a tail that cannot be the marker is shown", ["x\n@other"], "x\n@other", ""],
    ["text without a line end passes", ["partial"], "partial", ""],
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

  it.each(["v4_runtime_start", "provider_switched"] as const)("%s leaves the list as it is", (kind) => {
    const list: SubAgent[] = [];
    expect(applyV4RuntimeEvent(list, ev(kind, { agent_id: "a" }), 1)).toBe(list);
  });
});

describe("main-agent output pipeline", () => {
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

  it("takes every kind of machine line out of the terminal text", () => {
    const out = feed([
      'Working\r\n@quorlenix-deck:{"type":"agent_start"}\r\n@quorlenix-qel:{"x":1}\r\n<think>plan',
      ' it</think>Done\r\n{"event":"sub_agent_spawn","agent_id":"s1"}\r\n{"not":"an event"}\r\n',
    ]);
    expect(out.visible).toBe('Working\r\nDone\r\n{"not":"an event"}\n');
    expect(out.deckEvents).toEqual([{ type: "agent_start" }]);
    expect(out.v4Events).toEqual([{ event: "sub_agent_spawn", agent_id: "s1", payload: {} }]);
  });

  it("pretty-printed JSON is shown as one line once it balances", () => {
    expect(feed(['{\n  "a": 1,\n', '  "b": 2\n}\nok\n']).visible).toBe('{  "a": 1,  "b": 2}\nok\n');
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
