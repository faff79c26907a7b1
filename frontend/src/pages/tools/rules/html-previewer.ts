// Counters and the check of the HTML previewer. The preview itself is a sandboxed frame of the page.

/**
 * The frame's sandbox: every permission off. Without "allow-same-origin" the document has an
 * opaque origin, so even a script that ran could reach neither this page, its storage nor the bridge.
 */
export const PREVIEW_SANDBOX = "";

export function countText(html: string): string {
  return `${html.length} characters • ${html.split("\n").length} lines`;
}

export const PARSE_ERROR_MESSAGE = "HTML parsing error detected";

/** The HTML parser repairs any text, so only a document that itself holds a parsererror element fails. */
export function validateHtml(html: string): string {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  return parsed.getElementsByTagName("parsererror").length > 0 ? PARSE_ERROR_MESSAGE : "";
}

export const SAMPLE_HTML = `<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Sample HTML</title>
    <style>
        body {
            font-family: Arial, sans-serif;
            max-width: 800px;
            margin: 0 auto;
            padding: 20px;
            line-height: 1.6;
        }
        .highlight {
            background-color: #ffeb3b;
            padding: 2px 4px;
        }
        .button {
            background-color: #007bff;
            color: white;
            padding: 10px 20px;
            border: none;
            border-radius: 4px;
            cursor: pointer;
        }
        .button:hover {
            background-color: #0056b3;
        }
    </style>
</head>
<body>
    <h1>Welcome to HTML Preview</h1>
    <p>This is a <span class="highlight">sample HTML document</span> that demonstrates various HTML elements:</p>

    <h2>Lists</h2>
    <ul>
        <li>Unordered list item 1</li>
        <li>Unordered list item 2</li>
        <li>Unordered list item 3</li>
    </ul>
    <ol>
        <li>Ordered list item 1</li>
        <li>Ordered list item 2</li>
        <li>Ordered list item 3</li>
    </ol>

    <h2>Table</h2>
    <table border="1" style="border-collapse: collapse; width: 100%;">
        <tr>
            <th>Header 1</th>
            <th>Header 2</th>
            <th>Header 3</th>
        </tr>
        <tr>
            <td>Row 1, Col 1</td>
            <td>Row 1, Col 2</td>
            <td>Row 1, Col 3</td>
        </tr>
        <tr>
            <td>Row 2, Col 1</td>
            <td>Row 2, Col 2</td>
            <td>Row 2, Col 3</td>
        </tr>
    </table>

    <h2>Form Elements</h2>
    <form>
        <label for="name">Name:</label>
        <input type="text" id="name" placeholder="Enter your name"><br><br>
        <label for="email">Email:</label>
        <input type="email" id="email" placeholder="Enter your email"><br><br>
        <label for="message">Message:</label><br>
        <textarea id="message" rows="4" cols="50" placeholder="Enter your message"></textarea><br><br>
        <button type="submit" class="button">Submit</button>
    </form>

    <h2>Links and Images</h2>
    <p>Visit <a href="https://example.com" target="_blank">Example.com</a> for more information.</p>

    <blockquote>
        "This is a blockquote. It's used for highlighting important quotes or text."
        <footer>— Someone Famous</footer>
    </blockquote>
</body>
</html>`;
