// Element names named in prose, in the shapes a text names them.
import special from "./special_elements.json";

export const SPECIAL_ELEMENTS: readonly string[] = special.names;

export const ELEMENT_SHAPES: readonly (readonly [string, (name: string) => string])[] = [
  ["open in prose", (name) => `Before: put it in a <${name}> tag, then after the tag.`],
  ["closed in prose", (name) => `Before <${name}>inside</${name}> and after the tag.`],
  ["open on its own line", (name) => `Before\n\n<${name}>\n\nafter the tag`],
  ["closed on its own line", (name) => `Before\n\n<${name}>inside</${name}>\n\nafter the tag`],
  ["open with an attribute at a line start", (name) => `Before\n<${name} class="x">\nafter the tag`],
];
